// orvale-server settings, spaces, locate and domains: the drive's settings and shown spaces, the
// file manager's path of a file, and the removal of a domain.
#include "Common/OrvFacade.h"
#include "platform/AsciiText.h"
#include "platform/DomainManager.h"
#include "tools/orvale-server/FacadeCommands.h"
#include "tools/support/CommandLine.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

namespace facadecommands {
namespace {

using toolsupport::printable;

const char* onOff(bool on) { return on ? "on" : "off"; }

// Every string taken from the answer goes through printable before it is printed, and a field
// added here needs the same. An absent account or user shows as a word in parentheses instead of
// an empty column.
void printSettings(const OrvFacade::SettingsReturn& settings) {
    std::printf("account:   %s\n", printable(settings.account.value_or("(none)")).c_str());
    std::printf("signed in: %s\n", printable(settings.signedInUser.value_or("(nobody)")).c_str());
    // The width 18 pads a short name and never cuts a long one, so a name of 20 characters only
    // pushes its on or off out of line.
    for (const auto& each : settings.switches)
        std::printf("%-18s %s\n", printable(each.name).c_str(), onOff(each.on));
    if (settings.spaces.empty()) std::printf("no shown spaces\n");
    for (const auto& space : settings.spaces)
        std::printf("  %s  %s  keep-downloaded %s, document-editing %s\n", printable(space.id).c_str(),
                    printable(space.name).c_str(), onOff(space.keepDownloaded), onOff(space.documentEditing));
    // The separator goes in front of each id once the text is non-empty, so ids a and b give "a,
    // b" with nothing trailing. With no ids the text stays empty, which the last line prints as
    // (none).
    std::string kept;
    for (const auto& id : settings.keptDownloaded) kept += (kept.empty() ? "" : ", ") + id;
    std::printf("kept downloaded: %s\n", kept.empty() ? "(none)" : printable(kept).c_str());
}

// The words of the command line, alive as long as it is.
struct Words {
    bool json = false;
    // One field serves several commands: space is bound by keep-downloaded, document-editing,
    // projects, refresh and folder, and state by set and the two per-space commands. A handler
    // should read only the fields its own command binds, since the others keep their defaults.
    std::string name, state, space, attachment, domain;
    // Any text but exactly "on" reads as off, the empty default included. Each command that calls
    // this therefore binds state through requireOnOffArgument.
    bool on() const { return state == "on"; }
};

// Copies the engine's own list into strings that CLI::IsMember can hold, so the names accepted on
// the command line follow OrvFacade::switchNames.
std::vector<std::string> switchNames() { return {OrvFacade::switchNames.begin(), OrvFacade::switchNames.end()}; }

// The projects of a space a live tree knows; refused for any other.
OrvFacade::ProjectsReturn knownSpace(Engine& engine, const std::string& space) {
    auto answer = engine.call(OrvFacade::ProjectsParameter{space});
    // An absent list and an empty one differ: absent means that no live tree knows the space and
    // is refused here, while empty is a known space without projects and is returned. Callers can
    // therefore dereference projects without testing it.
    if (!answer.projects) throw Refusal("no live tree knows space " + space + " yet");
    return answer;
}

// A space among the drive's shown spaces; a usage refusal for any other.
void requireShownSpace(Engine& engine, const std::string& space) {
    const auto settings = engine.call(OrvFacade::SettingsParameter{});
    // Ids match without regard to ASCII case, so AB12 typed by the user finds a shown ab12. When
    // the drive shows no spaces the loop does not run and the id is refused.
    for (const auto& shown : settings.spaces)
        if (platform::equalsIgnoringAsciiCase(shown.id, space)) return;
    throw UsageRefusal("space " + space + " is not one the drive shows (see orvale-server settings)");
}

// Only registers the commands; the engine is called later, inside the handlers, once the command
// line has been parsed.
void addSettings(Dispatch& dispatch, const std::shared_ptr<Words>& words) {
    // The parser writes into these fields after this function has returned, so options must be
    // bound to the shared object and not to a local copy. The handlers capture the shared pointer
    // by value, which keeps the fields alive until they run.
    auto& w = *words;
    auto* settings = dispatch.add(dispatch.app(), "settings",
                                  "show the drive's settings; its commands change one", [words](Engine& engine) {
                                      const auto answer = engine.call(OrvFacade::SettingsParameter{});
                                      words->json ? printJson(answer) : printSettings(answer);
                                      return exitDone;
                                  });
    Dispatch::addJsonFlag(*settings, w.json);

    auto* set = dispatch.add(*settings, "set", "switch show-docs, folder-changes, file-uploads, file-organization, "
                                               "file-deletion or file-saves on or off",
                             [words](Engine& engine) {
                                 // The confirmation comes after the call, so a call that throws
                                 // leaves no line claiming a change. The name is printed as typed
                                 // because the IsMember check has already limited it to the known
                                 // switches.
                                 engine.call(OrvFacade::SetSwitchParameter{words->name, words->on()});
                                 std::printf("%s %s\n", words->name.c_str(), words->state.c_str());
                                 return exitDone;
                             });
    // The accepted names come from OrvFacade, but the description above lists them by hand, so a
    // new switch has to be added to that text as well.
    set->add_option("name", w.name, "the switch")->required()->check(CLI::IsMember(switchNames()));
    requireOnOffArgument(*set, w.state);

    for (const auto name : {OrvFacade::keepDownloaded, OrvFacade::documentEditing}) {
        // The handler runs long after this loop has ended, so it captures its own copy of the
        // setting's name. The same copy is the command's name and the setting sent to the engine.
        const std::string setting(name);
        auto* perSpace = dispatch.add(
            *settings, setting,
            name == OrvFacade::keepDownloaded ? "keep a space's files downloaded, or not"
                                              : "switch document editing of a space on or off (for the signed-in user)",
            [words, setting](Engine& engine) {
                // Editing is switched for a space the drive shows; a kept space may be hidden meanwhile.
                if (setting == OrvFacade::documentEditing) requireShownSpace(engine, words->space);
                engine.call(OrvFacade::SetSpaceSettingParameter{setting, words->space, words->on()});
                std::printf("%s %s %s\n", setting.c_str(), words->space.c_str(), words->state.c_str());
                return exitDone;
            });
        requireUUIDArgument(*perSpace, w.space, "space", "the space's id");
        requireOnOffArgument(*perSpace, w.state);
    }
}

void addSpaces(Dispatch& dispatch, const std::shared_ptr<Words>& words) {
    auto& w = *words;
    // This command only groups others and has no handler, unlike settings and domains, which also
    // do something on their own. Requiring one subcommand makes a bare "spaces" a usage error
    // instead of a silent success.
    auto* spaces = dispatch.app().add_subcommand("spaces", "the live spaces of the engine (see its commands)");
    spaces->require_subcommand(1);

    dispatch.add(*spaces, "changed", "make every live tree re-read the shown spaces", [](Engine& engine) {
        const auto answer = engine.call(OrvFacade::SpacesChangedParameter{});
        // A count of zero is still a success here, whereas refresh refuses when no feed was
        // reached. The cast makes the argument match %lld whatever integer type the answer uses.
        std::printf("%lld tree builder(s) re-applied the shown spaces\n", static_cast<long long>(answer.builders));
        return exitDone;
    });

    auto* projects = dispatch.add(*spaces, "projects", "the projects of a space, as the live tree knows them",
                                  [words](Engine& engine) {
                                      // The refusal for an unknown space comes before the choice
                                      // of output, so --json prints no document in that case
                                      // either.
                                      const auto answer = knownSpace(engine, words->space);
                                      if (words->json) {
                                          printJson(answer);
                                      } else {
                                          if (answer.projects->empty()) std::printf("no projects\n");
                                          for (const auto& project : *answer.projects)
                                              std::printf("%s  %s\n", printable(project.id).c_str(),
                                                          printable(project.title).c_str());
                                      }
                                      return exitDone;
                                  });
    requireUUIDArgument(*projects, w.space, "space", "the space's id");
    Dispatch::addJsonFlag(*projects, w.json);

    auto* refresh = dispatch.add(*spaces, "refresh", "ask the space's live feed for a full snapshot",
                                 [words](Engine& engine) {
                                     const auto answer = engine.call(OrvFacade::RefreshSpaceParameter{words->space});
                                     // The call itself succeeds even when no feed follows the
                                     // space, so the count has to be tested; otherwise the command
                                     // would report success with nothing asked.
                                     if (answer.feeds == 0) throw Refusal("no live feed follows space " + words->space);
                                     std::printf("asked %lld feed(s) for a snapshot\n", static_cast<long long>(answer.feeds));
                                     return exitDone;
                                 });
    requireUUIDArgument(*refresh, w.space, "space", "the space's id");

    auto* folder = dispatch.add(*spaces, "folder", "the item number of the space's top folder",
                                [words](Engine& engine) {
                                    // Any text has a number; only a space the live tree knows has a folder.
                                    knownSpace(engine, words->space);
                                    // The check above is made for its exception alone and its list
                                    // of projects is dropped. It has to stay ahead of this
                                    // request, whose answer cannot tell a known space from an
                                    // unknown one.
                                    const auto answer = engine.call(OrvFacade::SpaceFolderParameter{words->space});
                                    printLine(answer.identifier);
                                    return exitDone;
                                });
    requireUUIDArgument(*folder, w.space, "space", "the space's id");
}

void addLocate(Dispatch& dispatch, const std::shared_ptr<Words>& words) {
    auto& w = *words;
    auto* locate = dispatch.add(dispatch.app(), "locate", "where the account's drive shows a file (an attachment)",
                                [words](Engine& engine) {
                                    const auto answer = engine.call(OrvFacade::LocateParameter{words->attachment});
                                    // Tested before the output is chosen, so a missing path is a
                                    // refusal with --json too, and the dereference below always
                                    // has a value.
                                    if (!answer.path)
                                        throw Refusal("the account's drive does not show attachment " + words->attachment);
                                    words->json ? printJson(answer) : printLine(*answer.path);
                                    return exitDone;
                                });
    requireUUIDArgument(*locate, w.attachment, "attachment", "the attachment's id");
    Dispatch::addJsonFlag(*locate, w.json);
}

void addDomains(Dispatch& dispatch, const std::shared_ptr<Words>& words) {
    auto& w = *words;
    auto* domains = dispatch.add(dispatch.app(), "domains", "the registered domains and the pending removals",
                                 [words](Engine& engine) {
                                     const auto answer = engine.call(OrvFacade::DomainsParameter{});
                                     // The JSON form carries the whole answer, pending removals
                                     // included, and returns at once so that no text line follows
                                     // the document.
                                     if (words->json) {
                                         printJson(answer);
                                         return exitDone;
                                     }
                                     // An empty list does not end the output: the pending removals
                                     // are still printed below. A domain with both marks reads as
                                     // its identifier, its name, "(switched off)" and then "(the
                                     // account's)".
                                     if (answer.domains.empty()) std::printf("no domains\n");
                                     for (const auto& domain : answer.domains)
                                         std::printf("%s  %s%s%s\n", printable(domain.identifier).c_str(),
                                                     printable(domain.displayName).c_str(),
                                                     domain.enabled ? "" : " (switched off)",
                                                     domain.account ? " (the account's)" : "");
                                     for (const auto& id : answer.pendingRemovals)
                                         std::printf("removal pending: %s\n", printable(id).c_str());
                                     return exitDone;
                                 });
    Dispatch::addJsonFlag(*domains, w.json);

    auto* remove = dispatch.add(*domains, "remove", "remove a domain, keeping its changes that were not sent",
                                [words](Engine& engine) {
                                    const auto answer = engine.call(OrvFacade::RemoveDomainParameter{words->domain});
                                    // The engine gets the identifier as typed, while the messages
                                    // use this printable form. Keep the two apart, because a
                                    // replaced character would name a different domain.
                                    const std::string id = printable(words->domain);
                                    if (answer.outcome == OrvFacade::stillMounted)
                                        throw Refusal("domain " + id + " may still be mounted: " +
                                                      answer.reason.value_or("no reason given") +
                                                      " (its removal is pending)");
                                    // A domain that is not mounted counts as done, so repeating a
                                    // removal does not fail. Any outcome other than the two tested
                                    // here is reported as removed, so a new outcome in OrvFacade
                                    // needs a branch of its own.
                                    if (answer.outcome == OrvFacade::notMounted) {
                                        std::printf("domain %s is not mounted\n", id.c_str());
                                    } else {
                                        std::printf("removed domain %s\n", id.c_str());
                                        // Set only when there were changes to keep, so the folder
                                        // line is left out otherwise.
                                        if (answer.preserved)
                                            std::printf("its unsent changes stay in %s\n",
                                                        printable(*answer.preserved).c_str());
                                    }
                                    return exitDone;
                                });
    remove->add_option("domain", w.domain, "the domain's identifier")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // A CLI11 validator accepts by returning an empty string and refuses by returning
                // the message to show. It runs while the command line is parsed, so an unusable
                // identifier is refused before the engine is asked to remove anything.
                if (platform::DomainManager::isUsableIdentifier(text)) return {};
                return "'" + printable(text) + "' cannot name a domain";
            },
            "DOMAIN"));
}

}  // namespace

// All four groups share one Words object. The pointer held here ends with this function, and from
// then on the copies captured by the handlers own the object.
void addSettingsCommands(Dispatch& dispatch) {
    auto words = std::make_shared<Words>();
    addSettings(dispatch, words);
    addSpaces(dispatch, words);
    addLocate(dispatch, words);
    addDomains(dispatch, words);
}

}  // namespace facadecommands

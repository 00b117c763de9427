/*
 * Turns a caught error into the texts, buttons and outcome of an alert. The error is rethrown
 * inside one function and the handler that matches its type picks the kind; a domain service error
 * is sorted further by its code. The handlers build their alert through one helper, and the two
 * cases with a recovery option then add to it. Nothing is shown or ended here: the caller reads
 * endsProcess and acts on it.
 */
#include "app/shell/StartupError.h"

#include "Server/api/LocalHttpServer.h"
#include "Server/backends/StandaloneServer.h"
#include "app/shell/AccountConnection.h"

namespace {

constexpr const char* anotherCopy = "Another copy of Orvlink may already be running. Quit it and try again.";

// Gives the plain alert: a lone "OK" and no recovery path. Cases that offer more overwrite the
// buttons afterwards.
StartupAlert make(StartupAlert::Kind kind, std::string message, std::string informative, bool ends) {
    StartupAlert alert;
    alert.kind = kind;
    alert.message = std::move(message);
    alert.informativeText = std::move(informative);
    alert.buttons = {"OK"};
    alert.endsProcess = ends;
    return alert;
}

}  // namespace

StartupAlert classifyStartupError(const std::exception_ptr& error) {
    using Kind = StartupAlert::Kind;
    try {
        // Rethrowing a null pointer is undefined, so a null one skips the throw and becomes
        // "unknown error" below.
        if (error) std::rethrow_exception(error);
        return make(Kind::other, "unknown error", {}, false);
    } catch (const FileProviderError& e) {
        switch (e.code()) {
            case FileProviderError::applicationNotInstalled:
                return make(Kind::wrongLocation, "Orvlink can't run from this location.",
                            "Move Orvlink to your Applications folder, then open it again.", true);
            case FileProviderError::olderExtensionVersionRunning: {
                auto alert = make(Kind::olderCopy, "An older copy of Orvlink is in use.",
                                  "Move the older copy to the Trash, then open Orvlink again.", false);
                alert.buttons = {"Show older version", "OK"};
                // Copied as it is, so an error without a path leaves the recovery button in place
                // with nothing behind it.
                alert.recoveryPath = e.filePath();
                return alert;
            }
            case FileProviderError::newerExtensionVersionFound: {
                auto alert = make(Kind::newerCopy, "A newer copy of Orvlink is already installed.",
                                  "Open the newer copy instead.", false);
                alert.buttons = {"Show newer version", "OK"};
                alert.recoveryPath = e.filePath();
                return alert;
            }
            case FileProviderError::providerNotFound:
                return make(Kind::extensionMissing, "Orvlink can't start.",
                            "Its file manager extension is missing. Reinstall Orvlink.", true);
            default:
                // A code outside the four keeps the error's own description and suggestion, and
                // the application goes on.
                return make(Kind::other, e.what(), e.recoverySuggestion(), false);
        }
    } catch (const api::LocalHttpServer::StartError& e) {
        // The system's text for the socket's error; the whole line when there was none.
        return make(Kind::bind, e.code() ? e.code().message() : std::string(e.what()), anotherCopy, true);
    } catch (const StandaloneServer::InstanceLockError& e) {
        // A held instance lock is reported as a bind failure too, since both point to a second
        // running copy.
        return make(Kind::bind, e.what(), anotherCopy, true);
    } catch (const ContainerError& e) {
        return make(Kind::container, "Orvlink can't use its folder " + e.path().string() + ".",
                    e.code().message(), true);
    } catch (...) {
        // Inside a handler, current_exception() is the error being handled, here one of a type not
        // listed above.
        return make(Kind::other, AccountConnection::describe(std::current_exception()), {}, false);
    }
}

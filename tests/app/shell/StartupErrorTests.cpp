/*
 * Checks how classifyStartupError turns a startup failure into the alert for the user. Each
 * failure is built as a real exception, wrapped by errorOf into an exception_ptr, and handed to
 * the classifier the way a caught one would be. The first test walks a table that pairs each error
 * with the alert's kind, texts, buttons and whether it ends the process. The second covers the
 * recovery path, which the table leaves out.
 */
#include "app/shell/StartupError.h"

#include "Server/api/LocalHttpServer.h"
#include "Server/backends/StandaloneServer.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using Kind = StartupAlert::Kind;

// Takes the error by value as its own type E, because make_exception_ptr stores the static type it
// is given. Passing it through a base class would slice it, and the classifier could no longer
// tell the cases apart.
template <class E>
std::exception_ptr errorOf(E error) {
    return std::make_exception_ptr(std::move(error));
}

TEST(StartupErrorTest, EachCaseGetsItsAlert) {
    // The port row expects this code's own message as the alert text, not the exception's, so the
    // wording is read from the code and not spelled out.
    const auto addressInUse = std::make_error_code(std::errc::address_in_use);
    struct Case {
        std::exception_ptr error;
        Kind kind;
        std::string message;
        std::string informative;
        std::vector<std::string> buttons;
        bool ends;
    };
    // Rows with "framework text" prove that a recognised code replaces the framework's wording.
    // Code -1005 falls through to Kind::other, which keeps the error's own text and advice.
    const std::vector<Case> cases{
        {errorOf(FileProviderError(FileProviderError::applicationNotInstalled, "framework text")), Kind::wrongLocation,
         "Orvlink can't run from this location.", "Move Orvlink to your Applications folder, then open it again.",
         {"OK"}, true},
        {errorOf(FileProviderError(FileProviderError::olderExtensionVersionRunning, "x", "/opt/old")), Kind::olderCopy,
         "An older copy of Orvlink is in use.", "Move the older copy to the Trash, then open Orvlink again.",
         {"Show older version", "OK"}, false},
        {errorOf(FileProviderError(FileProviderError::newerExtensionVersionFound, "x")), Kind::newerCopy,
         "A newer copy of Orvlink is already installed.", "Open the newer copy instead.",
         {"Show newer version", "OK"}, false},
        {errorOf(FileProviderError(FileProviderError::providerNotFound, "framework text", "/x", "framework advice")),
         Kind::extensionMissing, "Orvlink can't start.", "Its file manager extension is missing. Reinstall Orvlink.",
         {"OK"}, true},
        {errorOf(api::LocalHttpServer::PortInUse("127.0.0.1:28817 is in use", addressInUse)), Kind::bind,
         addressInUse.message(), "Another copy of Orvlink may already be running. Quit it and try again.", {"OK"},
         true},
        {errorOf(StandaloneServer::InstanceLockError("another engine is serving /c")), Kind::bind,
         "another engine is serving /c", "Another copy of Orvlink may already be running. Quit it and try again.",
         {"OK"}, true},
        {errorOf(std::runtime_error("disk on fire")), Kind::other, "disk on fire", "", {"OK"}, false},
        {errorOf(FileProviderError(-1005, "no such item", std::nullopt, "try later")), Kind::other, "no such item",
         "try later", {"OK"}, false},
        {errorOf(ContainerError("/nope/c", std::make_error_code(std::errc::permission_denied))), Kind::container,
         "Orvlink can't use its folder /nope/c.", std::make_error_code(std::errc::permission_denied).message(), {"OK"},
         true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The rows have no names, so a failure reports the index: 4, for example, is the PortInUse
        // row.
        SCOPED_TRACE(i);
        const auto alert = classifyStartupError(cases[i].error);
        EXPECT_EQ(alert.kind, cases[i].kind);
        EXPECT_EQ(alert.message, cases[i].message);
        EXPECT_EQ(alert.informativeText, cases[i].informative);
        EXPECT_EQ(alert.buttons, cases[i].buttons);
        EXPECT_EQ(alert.endsProcess, cases[i].ends);
    }
}

TEST(StartupErrorTest, CopyCasesKeepTheFrameworksPathForTheRecoveryOption) {
    EXPECT_EQ(classifyStartupError(errorOf(FileProviderError(FileProviderError::olderExtensionVersionRunning, "x",
                                                             "/opt/orvlink-old")))
                  .recoveryPath,
              std::filesystem::path("/opt/orvlink-old"));
    // With no path in the error the recovery path stays empty, though the alert is still the
    // newer-copy one.
    EXPECT_FALSE(classifyStartupError(errorOf(FileProviderError(FileProviderError::newerExtensionVersionFound, "x")))
                     .recoveryPath);
}

}  // namespace

// Loading a shared library, and what a module knows about its own file.
#include "os/event.h"
#include "os/library.h"
#include "os/module.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using TextFn = const char* (*)();
using AnswerFn = int (*)();
using HoldFn = int (*)(std::intptr_t, std::intptr_t);

std::string FileName(const std::string& path) {
    // Either separator counts. A path with neither is returned whole.
    auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The test library sits beside this program.
std::string TestLibraryPath() {
    return os::ModuleDirectory() + VELARV_TESTLIB_NAME;
}

// Symbol's address is cast to the function type; a missing symbol stays null.
template <typename Fn> Fn Function(const os::SharedLibrary& library, const char* name) {
    return reinterpret_cast<Fn>(library.Symbol(name));
}

// Three-letter month, day padded with a space or a digit, four-digit year, a dash, then hh:mm:ss.
const std::regex kBuildDate(
    R"(^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d{4}-\d\d:\d\d:\d\d$)");

TEST(SharedLibrary, LoadsFindsSymbolsAndUnloads) {
    os::SharedLibrary library = os::SharedLibrary::Load(TestLibraryPath());
    ASSERT_TRUE(library.IsLoaded()) << library.Error();
    EXPECT_TRUE(library.Error().empty());
    auto answer = Function<AnswerFn>(library, "VelaRVTestAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // A missing symbol gives null, not an error.
    EXPECT_EQ(library.Symbol("VelaRVNoSuchSymbol"), nullptr);

    os::SharedLibrary moved = std::move(library);
    // The moved-from library is left empty: not loaded, and lookups on it return null.
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_EQ(library.Symbol("VelaRVTestAnswer"), nullptr);
    ASSERT_TRUE(moved.IsLoaded());
    EXPECT_EQ(Function<AnswerFn>(moved, "VelaRVTestAnswer")(), 42);

    moved.Unload();
    EXPECT_FALSE(moved.IsLoaded());
    // After Unload, lookups return null.
    EXPECT_EQ(moved.Symbol("VelaRVTestAnswer"), nullptr);
}

// A library unloaded while a thread of it still runs stays mapped until that thread is done:
// the thread returns into its code and ends there, and loading it again works.
TEST(SharedLibrary, AThreadOfAnUnloadedLibraryRunsOnInItsCode) {
    os::Event release(os::Event::Mode::ManualReset);
    os::Event done(os::Event::Mode::ManualReset);
    {
        os::SharedLibrary library = os::SharedLibrary::Load(TestLibraryPath());
        ASSERT_TRUE(library.IsLoaded()) << library.Error();
        auto hold = Function<HoldFn>(library, "VelaRVTestHoldThread");
        ASSERT_NE(hold, nullptr);
        // The library function is given both event handles and must report 1 before the library is
        // unloaded.
        ASSERT_EQ(hold(release.Handle(), done.Handle()), 1);
        // The library is unloaded, and its object destroyed at the end of the block, while the
        // thread still waits on release.
        library.Unload();
    }
    release.Set();
    EXPECT_TRUE(done.Wait(10000)) << "the thread ran on in the library's code";

    // A fresh load after the thread has finished must give a working library again.
    os::SharedLibrary again = os::SharedLibrary::Load(TestLibraryPath());
    ASSERT_TRUE(again.IsLoaded()) << again.Error();
    EXPECT_EQ(Function<AnswerFn>(again, "VelaRVTestAnswer")(), 42);
}

TEST(SharedLibrary, MissingLibraryReportsWhy) {
    // The prefix turns the test library's name into a file that does not exist beside the program.
    const std::string path =
        os::ModuleDirectory() + "velarv-no-such-library-" + VELARV_TESTLIB_NAME;
    os::SharedLibrary library = os::SharedLibrary::Load(path);
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_FALSE(library.Error().empty());
    EXPECT_EQ(library.Symbol("VelaRVTestAnswer"), nullptr);
}

// The test library carries version 2.1.2.2 from velarv_module_version(); this program none.
TEST(Module, EachModuleKnowsItsOwnVersionPathAndDate) {
    os::SharedLibrary library = os::SharedLibrary::Load(TestLibraryPath());
    ASSERT_TRUE(library.IsLoaded()) << library.Error();
    auto version = Function<TextFn>(library, "VelaRVTestFileVersion");
    auto date = Function<TextFn>(library, "VelaRVTestBuildDate");
    auto path = Function<TextFn>(library, "VelaRVTestModulePath");
    ASSERT_TRUE(version && date && path);

    // The version is returned as four numbers joined by a comma and a space.
    EXPECT_STREQ(version(), "2, 1, 2, 2");
    EXPECT_TRUE(std::regex_match(std::string(date()), kBuildDate)) << date();
    EXPECT_EQ(FileName(path()), VELARV_TESTLIB_NAME);

    // This program carries no version, so the query gives nullopt. Its path and build date are
    // still known.
    EXPECT_EQ(os::ModuleFileVersion(), std::nullopt);
    ASSERT_TRUE(os::ModulePath());
    EXPECT_EQ(FileName(*os::ModulePath()), VELARV_TEST_PROGRAM_NAME);
    EXPECT_TRUE(std::regex_match(os::ModuleBuildDate(), kBuildDate)) << os::ModuleBuildDate();
}

} // namespace

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "Fixture.h"
#include "platform/Paths.h"
#include "support/Sandbox.h"

namespace {

bool within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::string inner = path.lexically_normal().string();
    const std::string outer = folder.lexically_normal().string();
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

// The run's home is a sandbox: an Engine made from the environment, as the
// programs make theirs, keeps its support folder, settings and hub file there
// and never in the home folder of the user running the tests.
TEST(EngineOptions, TheProgramsFoldersLieInTheTestRunsOwnHome) {
    ASSERT_FALSE(Sandbox::home().empty());
    std::optional<std::string> support;
    if (const char* value = std::getenv("ZINT_SUPPORT")) support = value;
    ::unsetenv("ZINT_SUPPORT");
    const EngineOptions options = EngineOptions::fromEnvironment(Sandbox::home() / "resources");
    if (support) ::setenv("ZINT_SUPPORT", support->c_str(), 1);

    for (const auto& path : {options.support, options.preferences, options.userHubFile, Paths::home()})
        EXPECT_TRUE(within(path, Sandbox::home()) || path == Sandbox::home()) << path;
    if (const passwd* user = ::getpwuid(::getuid())) {
        EXPECT_FALSE(within(options.support, user->pw_dir)) << options.support;
        EXPECT_FALSE(within(options.preferences, user->pw_dir)) << options.preferences;
    }
}

TEST(Engine, ABrokenSettingsFileIsReportedOnceAndTheDefaultsUsed) {
    TestEngine engine([](EngineOptions& options) { std::ofstream(options.preferences) << "{\"autoTrusted\": fals"; });
    Json state = engine->snapshot();
    EXPECT_NE(state["notice"].get<std::string>().find("Файл настроек не читался"), std::string::npos)
        << state["notice"];
    EXPECT_EQ(engine->snapshot()["notice"], "");
}

}  // namespace

// The catalogs, built from test/po/, put where the program looks for them
// inside a private mount namespace, and read in real locales made for the
// test (LOCPATH), as a user's session has them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/locales.h"
#include "support/mount_sandbox.h"
#include "run_test.h"

namespace {

// env: the locale variables of the run, besides LOCPATH and PATH.
support::run_result run_in(const support::private_locales& locales, std::vector<std::string> env,
                           const std::string& argv0, const std::vector<std::string>& args) {
    support::run_spec spec = test_program::spec(argv0, args);
    env.push_back(locales.locpath());
    env.push_back("PATH=/usr/bin:/bin");
    spec.env = env;
    return support::run(spec);
}

struct catalog_installed {
    support::mount_sandbox box;
    catalog_installed() {
        std::string dir = TEST_LOCALE_DIR;
        box.tmpfs(dir);
        EXPECT_EQ(mkdir((dir + "/de").c_str(), 0755), 0);
        EXPECT_EQ(mkdir((dir + "/de/LC_MESSAGES").c_str(), 0755), 0);
        auto mo = support::read_file(TEST_CATALOG_DIR "/de/LC_MESSAGES/brivel.mo");
        EXPECT_TRUE(mo) << "the build did not compile the German catalog";
        support::write_file(dir + "/de/LC_MESSAGES/brivel.mo", mo.value_or(""));
    }
};

const std::string german_usage =
    "Aufruf: test AUSDRUCK\n"
    "  oder: [ AUSDRUCK ]\n"
    "  oder: test OPTION\n"
    "Mit dem durch AUSDRUCK bestimmten Status beenden.\n";
const std::string version_line = "test (Orvane brivel) " TEST_VERSION "\n";

TEST(Catalog, GermanLocaleShowsGermanTexts) {
    REQUIRE_ROOT();
    catalog_installed catalog;
    support::private_locales locales({"de_DE.UTF-8"});
    const std::vector<std::string> german{"LANG=de_DE.UTF-8"};

    support::run_result help = run_in(locales, german, "test", {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.substr(0, german_usage.size()), german_usage) << help.out;
    const std::string bug_line = "\nFehler bitte melden an " TEST_BUG_ADDRESS "\n";
    ASSERT_GE(help.out.size(), bug_line.size());
    EXPECT_EQ(help.out.substr(help.out.size() - bug_line.size()), bug_line);
    EXPECT_NE(help.out.find("  -x DATEI    DATEI existiert und ist ausführbar\n"), std::string::npos);
    EXPECT_EQ(help.out.find("FILE exists"), std::string::npos) << "untranslated help lines";
    EXPECT_EQ(help.out.find("INTEGER1"), std::string::npos) << "untranslated help lines";

    // The version line and the "%s: " prefix stay as they are.
    EXPECT_EQ(run_in(locales, german, "test", {"--version"}).out, version_line);

    struct row {
        const char* argv0;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {"test", {"1", "-eq", "x"}, "test: ganze Zahl erwartet nach -eq\n"},
        {"test", {"y", "-ge", "1"}, "test: ganze Zahl erwartet vor -ge\n"},
        {"[", {"x", "y"}, "[: fehlende »]«\n"},
        {"test", {"x", "y"}, "test: Argument erwartet\n"},
        {"test", {"a", "b", "c"}, "test: b: zweistelliger Operator erwartet\n"},
        {"test", {"-q", "x"}, "test: -q: einstelliger Operator erwartet\n"},
        {"test", {"(", "x", "y"}, "test: »)« erwartet, y gefunden\n"},
        {"test", {"(", "x", "-a", "y"}, "test: »)« erwartet\n"},
        {"test", {"a", "=", "b", "=", "c"}, "test: zu viele Argumente\n"},
        {"/bin/test", {"-l", "a", "-nt", "b"}, "/bin/test: -nt akzeptiert kein -l\n"},
    };
    for (const row& r : rows) {
        support::run_result got = run_in(locales, german, r.argv0, r.args);
        EXPECT_EQ(got.status, 1) << r.err;
        EXPECT_EQ(got.err, r.err);
        EXPECT_EQ(got.out, "");
    }
}

// LANGUAGE picks the catalog before the locale's own language; a language
// without a catalog, and the C locale, show the program's English texts.
TEST(Catalog, LanguageListAndLanguagesWithoutCatalog) {
    REQUIRE_ROOT();
    catalog_installed catalog;
    support::private_locales locales({"sv_SE.UTF-8"});
    const std::string english_error = "test: integer expression expected after -eq\n";

    EXPECT_EQ(run_in(locales, {"LANG=sv_SE.UTF-8", "LANGUAGE=de"}, "test", {"1", "-eq", "x"}).err,
              "test: ganze Zahl erwartet nach -eq\n");

    for (const char* locale : {"LANG=sv_SE.UTF-8", "LC_ALL=C"}) {
        SCOPED_TRACE(locale);
        support::run_result help = run_in(locales, {locale}, "test", {"--help"});
        EXPECT_EQ(help.out, test_program::help_text("test"));
        EXPECT_EQ(run_in(locales, {locale}, "test", {"1", "-eq", "x"}).err, english_error);
        EXPECT_EQ(run_in(locales, {locale}, "[", {"x", "y"}).err, "[: missing `]'\n");
        EXPECT_EQ(run_in(locales, {locale}, "test", {"--version"}).out, version_line);
    }
}

}  // namespace

// The catalogs, built from test/po/, put where the program looks for them
// inside a private mount namespace, and read in real locales made for the
// test (LOCPATH), as a user's session has them.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/files.h"
#include "support/locales.h"
#include "support/mount_sandbox.h"
#include "test/run_test.h"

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

// Every catalog the build compiled, by its language's name.
std::vector<std::string> built_languages() {
    std::vector<std::string> languages;
    if (DIR* d = opendir(TEST_CATALOG_DIR)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') languages.push_back(e->d_name);
        closedir(d);
    }
    std::sort(languages.begin(), languages.end());
    return languages;
}

// Every catalog of the build, in the directory the program reads them from.
struct catalog_installed {
    support::mount_sandbox box;
    catalog_installed() {
        std::string dir = TEST_LOCALE_DIR;
        box.tmpfs(dir);
        std::vector<std::string> languages = built_languages();
        EXPECT_FALSE(languages.empty()) << "the build compiled no catalog into " TEST_CATALOG_DIR;
        for (const std::string& language : languages) {
            const std::string to = dir + "/" + language + "/LC_MESSAGES";
            EXPECT_EQ(mkdir((dir + "/" + language).c_str(), 0755), 0);
            EXPECT_EQ(mkdir(to.c_str(), 0755), 0);
            auto mo = support::read_file(TEST_CATALOG_DIR "/" + language + "/LC_MESSAGES/brivel.mo");
            EXPECT_TRUE(mo) << "no compiled catalog for " << language;
            support::write_file(to + "/brivel.mo", mo.value_or(""));
        }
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

// One message of a catalog: the key and its translation, as the catalog's
// source holds them.
struct catalog_entry {
    std::string key, text;
};

// Reads the messages of test/po/LL.po (the header and comments left out).
std::vector<catalog_entry> read_catalog(const std::string& language) {
    std::vector<catalog_entry> entries;
    auto source = support::read_file(ORVANE_SOURCE_DIR "/test/po/" + language + ".po");
    if (!source) return entries;
    std::string* field = nullptr;
    size_t pos = 0;
    while (pos < source->size()) {
        size_t end = source->find('\n', pos);
        if (end == std::string::npos) end = source->size();
        std::string_view line(source->data() + pos, end - pos);
        pos = end + 1;
        if (line.starts_with("msgid ")) {
            entries.push_back({});
            field = &entries.back().key;
            line.remove_prefix(6);
        } else if (line.starts_with("msgstr ") && field) {
            field = &entries.back().text;
            line.remove_prefix(7);
        } else if (!line.starts_with("\"") || !field) {
            continue;
        }
        // One quoted piece, with the escapes the catalogs use.
        for (size_t i = 1; i + 1 < line.size(); ++i) {
            if (line[i] != '\\') {
                *field += line[i];
                continue;
            }
            char c = line[++i];
            *field += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        }
    }
    std::erase_if(entries, [](const catalog_entry& e) { return e.key.empty(); });
    return entries;
}

std::string fill(const std::string& format, const std::string& argument) {
    std::string out = format;
    for (size_t at = out.find("%s"); at != std::string::npos; at = out.find("%s", at + argument.size()))
        out.replace(at, 2, argument);
    return out;
}

// The help as the catalog has it: the English help, cut into the catalog's
// keys (their "%s" filled as the program fills them), each piece replaced by
// its translation.  Empty when the keys do not make up the English help.
std::string translated_help(const std::vector<catalog_entry>& catalog) {
    const std::string english = test_program::help_text("test");
    std::string out;
    size_t pos = 0;
    while (pos < english.size()) {
        size_t longest = 0;
        std::string text;
        for (const catalog_entry& e : catalog) {
            for (const std::string& argument : {std::string("test"), std::string(TEST_BUG_ADDRESS)}) {
                std::string key = fill(e.key, argument);
                if (key.size() > longest && english.compare(pos, key.size(), key) == 0) {
                    longest = key.size();
                    text = fill(e.text, argument);
                }
            }
        }
        // The program ends the help with a newline of its own.
        if (longest == 0 && pos + 1 == english.size() && english[pos] == '\n') {
            text = "\n";
            longest = 1;
        }
        if (longest == 0) return "";
        out += text;
        pos += longest;
    }
    return out;
}

// The columns a terminal gives a line: two for the wide characters of East
// Asian scripts and the full-width forms, one for every other character.
size_t columns(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        size_t length = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        char32_t cp = length == 1 ? c : c & (0x7f >> length);
        for (size_t k = 1; k < length && i + k < text.size(); ++k) cp = cp << 6 | (text[i + k] & 0x3f);
        i += length;
        bool wide = (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf && cp != 0x303f) ||
                    (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) ||
                    (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
                    (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x20000 && cp <= 0x3fffd);
        n += wide ? 2 : 1;
    }
    return n;
}

// Lines of the help that break its layout: wider than 79 columns, or an
// option line whose description does not start in the column of the other
// option lines of its paragraph (lines "  LEFT   DESCRIPTION").
std::vector<std::string> layout_faults(const std::string& help) {
    std::vector<std::string> faults;
    size_t column = 0;  // none yet in this paragraph
    size_t pos = 0;
    while (pos < help.size()) {
        size_t end = help.find('\n', pos);
        if (end == std::string::npos) end = help.size();
        std::string line = help.substr(pos, end - pos);
        pos = end + 1;
        if (columns(line) > 79) faults.push_back("wider than 79 columns: " + line);
        if (line.empty()) {
            column = 0;
            continue;
        }
        size_t left = line.find_first_not_of(' ');
        size_t gap = line.find("   ", left);
        if (left != 2 || gap == std::string::npos) continue;
        size_t at = columns(line.substr(0, line.find_first_not_of(' ', gap)));
        if (column == 0) column = at;
        if (at != column) faults.push_back("description out of its column " + std::to_string(column) + ": " + line);
    }
    return faults;
}

// A language of its own catalog, the locale its readers have, and the
// catalog's text for "test 1 -eq x".
struct language_row {
    const char* language;
    const char* locale;
    const char* integer_error;
};

const language_row language_rows[] = {
    {"de", "de_DE.UTF-8", "test: ganze Zahl erwartet nach -eq\n"},
    {"es", "es_ES.UTF-8", "test: se esperaba una expresión entera después de -eq\n"},
    {"fr", "fr_FR.UTF-8", "test: expression entière attendue après -eq\n"},
    {"it", "it_IT.UTF-8", "test: attesa un’espressione intera dopo -eq\n"},
    {"ja", "ja_JP.UTF-8", "test: -eq の後には整数が必要です\n"},
    {"pl", "pl_PL.UTF-8", "test: oczekiwano liczby całkowitej po -eq\n"},
    {"pt_BR", "pt_BR.UTF-8", "test: esperava-se uma expressão inteira depois de -eq\n"},
    {"ru", "ru_RU.UTF-8", "test: ожидалось целое число после -eq\n"},
    {"zh_CN", "zh_CN.UTF-8", "test: -eq 之后需要整数\n"},
};

// Names the row in the test's name and its messages.
void PrintTo(const language_row& row, std::ostream* out) { *out << row.language; }

TEST(Catalog, EveryBuiltCatalogIsTestedInALocale) {
    std::vector<std::string> tested;
    for (const language_row& row : language_rows) tested.push_back(row.language);
    EXPECT_EQ(built_languages(), tested);
}

class CatalogLanguage : public testing::TestWithParam<language_row> {};

// The catalog's texts, in a session whose locale is the language's own.
TEST_P(CatalogLanguage, SyntaxErrorAndHelpInItsLocale) {
    REQUIRE_ROOT();
    const language_row& row = GetParam();
    catalog_installed catalog;
    support::private_locales locales({row.locale});
    const std::vector<std::string> env{std::string("LANG=") + row.locale};

    support::run_result error = run_in(locales, env, "test", {"1", "-eq", "x"});
    EXPECT_EQ(error.status, 1);
    EXPECT_EQ(error.err, row.integer_error);

    const std::string expected = translated_help(read_catalog(row.language));
    ASSERT_NE(expected, "") << "the keys of test/po/" << row.language << ".po do not make up the help";
    ASSERT_NE(expected, test_program::help_text("test"));
    support::run_result help = run_in(locales, env, "test", {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, expected);
    for (const std::string& fault : layout_faults(help.out)) ADD_FAILURE() << fault;
}

INSTANTIATE_TEST_SUITE_P(Languages, CatalogLanguage, testing::ValuesIn(language_rows),
                         [](const testing::TestParamInfo<language_row>& info) {
                             return std::string(info.param.language);
                         });

// LANGUAGE, a list, picks the catalog before the locale's own language and
// falls back along the list; a language without a catalog, and the C locale,
// show the program's English texts.
TEST(Catalog, LanguageListsAndLanguagesWithoutCatalog) {
    REQUIRE_ROOT();
    catalog_installed catalog;
    support::private_locales locales({"pt_PT.UTF-8", "sv_SE.UTF-8", "ja_JP.UTF-8"});
    const std::string english_error = "test: integer expression expected after -eq\n";
    auto error_of = [](const char* language) {
        for (const language_row& row : language_rows)
            if (std::string_view(row.language) == language) return std::string(row.integer_error);
        return std::string();
    };

    struct row {
        std::vector<std::string> env;
        std::string err;
    } rows[] = {
        {{"LANG=pt_PT.UTF-8", "LANGUAGE=pt_BR:pt"}, error_of("pt_BR")},
        {{"LANG=sv_SE.UTF-8", "LANGUAGE=sv:ru:de"}, error_of("ru")},
        {{"LANG=sv_SE.UTF-8", "LANGUAGE=de"}, error_of("de")},
        {{"LANG=sv_SE.UTF-8", "LC_MESSAGES=ja_JP.UTF-8"}, error_of("ja")},
        // A catalog for Brazil is not one for Portugal.
        {{"LANG=pt_PT.UTF-8"}, english_error},
        {{"LANG=pt_PT.UTF-8", "LANGUAGE=pt"}, english_error},
    };
    for (const row& r : rows) {
        support::run_result got = run_in(locales, r.env, "test", {"1", "-eq", "x"});
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, r.err) << testing::PrintToString(r.env);
    }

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

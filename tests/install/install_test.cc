// `cmake --install` of this build tree, as an administrator runs it, inside
// a private mount namespace: the build tree gets a writable layer, so the
// install's manifest lands in the test's scratch directory and not in the
// build, and the system the install goes onto is the test's own.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/mount_sandbox.h"
#include "support/process.h"

namespace {

using support::read_file;
using support::write_file;

// Every path below root, relative with a leading "/", and its permission
// bits; directories end in "/".  root itself is not listed.
void list_tree(const std::string& root, const std::string& below, std::map<std::string, mode_t>* tree) {
    DIR* dir = opendir((root + below).c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = below + "/" + name;
        struct stat st {};
        if (lstat((root + path).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            (*tree)[path + "/"] = st.st_mode & 07777;
            list_tree(root, path, tree);
        } else {
            (*tree)[path] = st.st_mode & 07777;
        }
    }
    closedir(dir);
}

std::map<std::string, mode_t> tree_of(const std::string& root) {
    std::map<std::string, mode_t> tree;
    list_tree(root, "", &tree);
    return tree;
}

// The text with every run of blanks and newlines made one blank: CMake
// wraps the lines of its messages.
std::string flowed(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

class Install : public ::testing::Test {
protected:
    support::temp_dir build_layer;
    std::optional<support::mount_sandbox> sandbox;

    void SetUp() override {
        REQUIRE_ROOT();
        sandbox.emplace();
        sandbox->overlay(ORVANE_BUILD_DIR, build_layer.path);
    }

    // cmake --install of the build tree under the given umask, with the
    // extra arguments and environment.
    static support::run_result install(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                       mode_t mask) {
        support::run_spec spec;
        spec.path = ORVANE_CMAKE;
        spec.argv = {"cmake", "--install", ORVANE_BUILD_DIR};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
        spec.env->insert(spec.env->end(), env.begin(), env.end());
        spec.stdin_null = true;
        spec.timeout = std::chrono::seconds(120);
        spec.in_child = [mask] {
            umask(mask);
            return true;
        };
        return support::run(spec);
    }
};

// CMake makes directories with mkdir(), which the umask narrows; every
// directory the install makes is 0755 all the same, and one that was there
// before keeps its own mode.
TEST_F(Install, UnderANarrowUmaskEveryDirectoryMadeIs0755) {
    support::temp_dir stage;
    const std::string root = stage / "root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/usr").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/usr/share").c_str(), 0755), 0);
    ASSERT_EQ(chmod((root + "/usr/share").c_str(), 02775), 0);

    auto r = install({"--prefix", "/usr"}, {"DESTDIR=" + root}, 077);
    ASSERT_EQ(r.status, 0) << support::describe(r);

    const auto tree = tree_of(root);
    for (const char* file : {"/usr/bin/test", "/usr/bin/[", "/usr/sbin/quillet", "/usr/share/man/man1/test.1.gz",
                             "/usr/share/locale/de/LC_MESSAGES/brivel.mo",
                             "/usr/share/doc/orvane-brivel/examples/rallon.socket"})
        EXPECT_EQ(tree.count(file), 1u) << file << " was not installed";
    int made = 0;
    for (const auto& [path, mode] : tree) {
        if (path.back() != '/' || path == "/usr/" || path == "/usr/share/") continue;
        ++made;
        EXPECT_EQ(mode, 0755u) << path;
    }
    EXPECT_GE(made, 8) << "the install made fewer directories than it lays files in";
    EXPECT_EQ(tree.at("/usr/share/"), 02775u) << "a directory that was there is left as it was";
}

// A throwaway system: /usr with a writable layer of the test's that holds a
// stand-in /usr/bin/test, and a package database that says a package owns
// it.  The real /usr and the real database are never written.
class InstallOntoASystem : public Install {
protected:
    support::temp_dir usr_layer;
    const std::string stand_in = "#!/bin/sh\necho stand-in\n";

    void SetUp() override {
        Install::SetUp();
        if (IsSkipped()) return;
        if (access("/usr/bin/dpkg-query", X_OK) != 0) GTEST_SKIP() << "no dpkg-query: no package database to ask";
        sandbox->overlay("/usr", usr_layer.path);
        write_file("/usr/bin/test", stand_in, 0755);
        sandbox->tmpfs("/var/lib/dpkg");
        write_file("/var/lib/dpkg/status",
                   "Package: stand-in\nStatus: install ok installed\nPriority: optional\nSection: utils\n"
                   "Maintainer: Nobody <nobody@example.org>\nArchitecture: all\nVersion: 1.0\n"
                   "Description: a stand-in for the base system\n\n");
        ASSERT_EQ(mkdir("/var/lib/dpkg/info", 0755), 0);
        write_file("/var/lib/dpkg/info/stand-in.list", "/.\n/usr\n/usr/bin\n/usr/bin/test\n");
    }

    // What the install wrote into /usr: the layer over it, less the stand-in.
    std::map<std::string, mode_t> written_to_usr() {
        auto tree = tree_of(usr_layer / "upper");
        tree.erase("/bin/");
        tree.erase("/bin/test");
        return tree;
    }
};

TEST_F(InstallOntoASystem, AFileThePackageManagerOwnsStopsItBeforeAnythingIsCopied) {
    auto r = install({"--prefix", "/usr"}, {}, 022);
    EXPECT_NE(r.status, 0) << support::describe(r);
    const std::string said = flowed(r.err);
    EXPECT_NE(said.find("Nothing was installed"), std::string::npos) << r.err;
    EXPECT_NE(said.find(" /usr/bin/test (package stand-in) "), std::string::npos) << r.err;
    EXPECT_NE(said.find("Install the orvane-brivel package instead"), std::string::npos) << r.err;
    EXPECT_EQ(said.find("/usr/sbin/quillet"), std::string::npos) << "only owned files are named: " << r.err;
    EXPECT_EQ(read_file("/usr/bin/test").value(), stand_in);
    EXPECT_EQ(written_to_usr(), (std::map<std::string, mode_t>{}));
}

// A staging directory is no system, and a prefix whose files no package
// owns is free: both installs go through.
TEST_F(InstallOntoASystem, AStagingOrAFreePrefixIsInstalled) {
    support::temp_dir stage;
    const struct {
        std::vector<std::string> args, env;
        std::string test_path;  // where the install puts test
    } cases[] = {
        {{"--prefix", "/usr"}, {"DESTDIR=" + stage / "root"}, stage / "root/usr/bin/test"},
        {{"--prefix", "/usr/local"}, {}, "/usr/local/bin/test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test_path);
        auto r = install(c.args, c.env, 022);
        EXPECT_EQ(r.status, 0) << support::describe(r);
        EXPECT_NE(read_file(c.test_path).value_or(stand_in), stand_in);
    }
    EXPECT_EQ(read_file("/usr/bin/test").value(), stand_in);
}

}  // namespace

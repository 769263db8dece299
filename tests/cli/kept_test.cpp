// What a replaced file keeps of what made it the user's: owner, group,
// ACLs, extended attributes and bits; and what a run does on a file system
// that will not give them.  Root lays these cases down (groups, ACLs,
// mounts); elsewhere they skip.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/scratch.h"
#include "test_images.h"

using namespace scratch;

namespace {

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// What a command prints.
std::string output_of(const std::string& command) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string text;
    for (int c; (c = std::fgetc(pipe)) != EOF;) text.push_back(static_cast<char>(c));
    pclose(pipe);
    return text;
}

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

// A file's ACL, without the comment lines that name the file.
std::string acl_of(const fs::path& p) {
    return output_of("getfacl --omit-header --absolute-names " + quoted(p) + " 2>&1");
}

std::string attribute(const fs::path& p, const char* name) {
    char value[256] = {};
    const ssize_t size = getxattr(p.c_str(), name, value, sizeof value);
    return size < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(size));
}

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st;
}

// A group that the unprivileged user does not have of its own.
constexpr gid_t FLOPPY = 25;

class Kept : public Sidefold {
protected:
    void SetUp() override {
        if (windows_build()) GTEST_SKIP() << "POSIX owners, groups and ACLs";
        if (!running_as_root()) GTEST_SKIP() << "only root can give files other owners and groups";
        if (!run("command -v setfacl getfacl >/dev/null")) GTEST_SKIP() << "no setfacl (apt-get install acl)";
        Sidefold::SetUp();
    }

    // A target that is another user's in a group, shared through an ACL,
    // with a comment of the user's, as a collection would have it.
    void lay_down_shared_target(const fs::path& target) {
        write_file(target, {'o', 'l', 'd'});
        ASSERT_EQ(chown(target.c_str(), UNPRIVILEGED_USER, FLOPPY), 0);
        ASSERT_EQ(chmod(target.c_str(), 0664), 0);
        ASSERT_TRUE(run("setfacl -m u:daemon:rw " + quoted(target)));
        ASSERT_EQ(setxattr(target.c_str(), "user.comment", "disk 1 of 3", 11, 0), 0)
            << "the scratch folder's file system must take extended attributes";
    }
};

TEST_F(Kept, ReplacedFileKeepsOwnerGroupAclsAndAttributes) {
    const bytes image = sized(100000);
    write_file(at("in.d88"), image);
    lay_down_shared_target(at("t.d88"));
    const std::string acl = acl_of(at("t.d88"));
    ASSERT_NE(acl.find("user:daemon:rw-"), std::string::npos) << acl;

    EXPECT_EQ(sidefold({"in.d88", "t.d88"}).out, "converted\n");

    EXPECT_EQ(read_file(at("t.d88")), expected_output(image));
    const struct stat st = stat_of(at("t.d88"));
    EXPECT_EQ(st.st_uid, UNPRIVILEGED_USER);
    EXPECT_EQ(st.st_gid, FLOPPY);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(acl_of(at("t.d88")), acl);
    EXPECT_EQ(attribute(at("t.d88"), "user.comment"), "disk 1 of 3");
}

// A user gives a replaced file its group where the user is a member of it;
// where not, the file is left in the user's own group, and the bits that
// were the old group's are given to no group: no one gains access.  A file
// whose ACL names users or groups would lose their access with those bits
// (they are its mask), so it is then left as it was.
TEST_F(Kept, ReplacedFileKeepsItsGroupOrGivesItsBitsToNoOther) {
    struct group_case {
        const char* name;
        std::vector<gid_t> groups;
        const char* acl;  // set on the target, where not empty
        bool converts;
        gid_t group;
        mode_t bits;
    };
    const char* const NAMED = "u:daemon:rw,g:25:rw";
    for (const group_case& c : {group_case{"a member of the group", {FLOPPY}, "", true, FLOPPY, 0664},
                                group_case{"not a member of the group", {}, "", true, UNPRIVILEGED_GROUP, 0604},
                                group_case{"a member, named entries", {FLOPPY}, NAMED, true, FLOPPY, 0664},
                                group_case{"not a member, named entries", {}, NAMED, false, FLOPPY, 0664}}) {
        SCOPED_TRACE(c.name);
        const bytes image = sized(100000);
        write_file(at("in.d88"), image);
        write_file(at("t.d88"), {'o', 'l', 'd'});
        ASSERT_EQ(chown(dir.c_str(), UNPRIVILEGED_USER, UNPRIVILEGED_GROUP), 0);
        ASSERT_EQ(chown(at("in.d88").c_str(), UNPRIVILEGED_USER, UNPRIVILEGED_GROUP), 0);
        ASSERT_EQ(chown(at("t.d88").c_str(), UNPRIVILEGED_USER, FLOPPY), 0);
        ASSERT_EQ(chmod(at("t.d88").c_str(), 0664), 0);
        if (*c.acl != '\0') {
            ASSERT_TRUE(run(std::string("setfacl -m ") + c.acl + " " + quoted(at("t.d88"))));
        }
        const std::string acl = acl_of(at("t.d88"));
        limits user{RLIM_INFINITY, RLIM_INFINITY, false, true};
        user.groups = c.groups;

        const outcome o = sidefold({"in.d88", "t.d88"}, user);

        EXPECT_EQ(o.out, c.converts ? "converted\n" : "cannot write t.d88\n");
        EXPECT_EQ(o.status, c.converts ? 0 : 1);
        const bytes old{'o', 'l', 'd'};
        EXPECT_EQ(read_file(at("t.d88")), c.converts ? expected_output(image) : old);
        EXPECT_EQ(stat_of(at("t.d88")).st_gid, c.group);
        EXPECT_EQ(stat_of(at("t.d88")).st_mode & 07777, c.bits);
        if (*c.acl != '\0') {
            EXPECT_EQ(acl_of(at("t.d88")), acl) << "the named entries lost their access";
        }
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 2u) << "no temporary file may remain";
    }
}

// A new output in a folder with a default ACL gets what any new file there
// gets; a replaced one keeps its own, not the folder's.
TEST_F(Kept, FolderDefaultAclGoesToNewFilesOnly) {
    const bytes image = sized(100000);
    write_file(at("in.d88"), image);
    fs::create_directory(at("shared"));
    ASSERT_TRUE(run("setfacl -d -m u:daemon:rw,g::r,o::- " + quoted(at("shared"))));
    ASSERT_TRUE(run("cd " + quoted(at("shared")) + " && cat /dev/null > by-shell.d88"));
    write_file(at("plain.d88"), {'o', 'l', 'd'});
    ASSERT_EQ(chmod(at("plain.d88").c_str(), 0640), 0);
    ASSERT_TRUE(run("mv " + quoted(at("plain.d88")) + " " + quoted(at("shared/plain.d88"))));
    const std::string plain_acl = acl_of(at("shared/plain.d88"));

    EXPECT_EQ(sidefold({"in.d88", "shared/new.d88"}).out, "converted\n");
    EXPECT_EQ(sidefold({"in.d88", "shared/plain.d88"}).out, "converted\n");

    EXPECT_EQ(acl_of(at("shared/new.d88")), acl_of(at("shared/by-shell.d88")));
    EXPECT_EQ(stat_of(at("shared/new.d88")).st_mode & 07777, stat_of(at("shared/by-shell.d88")).st_mode & 07777);
    EXPECT_EQ(acl_of(at("shared/plain.d88")), plain_acl);
    EXPECT_EQ(stat_of(at("shared/plain.d88")).st_mode & 07777, 0640u);
}

// A file system mounted through bindfs with some operations refused.
class Refusing : public Kept {
protected:
    fs::path mounted;

    void SetUp() override {
        Kept::SetUp();
        if (IsSkipped()) return;
        if (!run("command -v bindfs >/dev/null")) GTEST_SKIP() << "no bindfs (apt-get install bindfs)";
    }

    void TearDown() override {
        if (!mounted.empty()) run("umount " + quoted(mounted));
        Sidefold::TearDown();
    }

    void mount_with(const std::string& options) {
        fs::create_directory(at("real"));
        fs::create_directory(at("mnt"));
        if (!run("bindfs " + options + " " + quoted(at("real")) + " " + quoted(at("mnt")))) {
            GTEST_SKIP() << "bindfs cannot mount here";
        }
        mounted = at("mnt");
    }
};

// A file system that has bits but refuses to change them: a replaced file
// would lose its bits, so it is not replaced.  A new file gets the bits
// any new file gets.
TEST_F(Refusing, BitsThatCannotBeGivenLeaveTheTargetAsItWas) {
    mount_with("--chmod-deny");
    const bytes image = sized(100000);
    write_file(at("in.d88"), image);
    write_file(at("real/t.d88"), {'o', 'l', 'd'});
    ASSERT_EQ(chmod(at("real/t.d88").c_str(), 0644), 0);

    const outcome replaced = sidefold({"in.d88", "mnt/t.d88"});
    EXPECT_EQ(replaced.out, "cannot write mnt/t.d88\n");
    EXPECT_EQ(replaced.status, 1);
    EXPECT_EQ(read_file(at("real/t.d88")), (bytes{'o', 'l', 'd'}));
    EXPECT_EQ(stat_of(at("real/t.d88")).st_mode & 07777, 0644u);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(at("real"))) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u) << "no temporary file may remain";

    // A new output is private until it is whole; a view that refuses to
    // change bits leaves it so.
    EXPECT_EQ(sidefold({"in.d88", "mnt/new.d88"}).out, "converted\n");
    EXPECT_EQ(read_file(at("real/new.d88")), expected_output(image));
    EXPECT_EQ(stat_of(at("real/new.d88")).st_mode & 07777, 0600u);
}

// Where the file system refuses both renames and removals, the image is
// written in place, and a temporary file that cannot be removed is left
// empty, not holding a copy of the image.
TEST_F(Refusing, TemporaryFileThatCannotBeRemovedIsLeftEmpty) {
    mount_with("--delete-deny --rename-deny");
    const bytes image = sized(100000);
    write_file(at("in.d88"), image);
    write_file(at("real/t.d88"), {'o', 'l', 'd'});

    EXPECT_EQ(sidefold({"in.d88", "mnt/t.d88"}).out, "converted\n");

    EXPECT_EQ(read_file(at("real/t.d88")), expected_output(image));
    for (const auto& e : fs::directory_iterator(at("real"))) {
        if (e.path().filename() == "t.d88") continue;
        EXPECT_EQ(fs::file_size(e.path()), 0u) << e.path().filename() << " holds bytes";
    }
}

}  // namespace

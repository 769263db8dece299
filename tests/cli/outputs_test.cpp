// Every kind of output a user may name.  A run that does not print
// "converted" leaves every file exactly as it was and adds none; a run that
// may write the target converts it.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "cli/scratch.h"
#include "test_images.h"

using namespace scratch;

namespace {

const bytes OLD{'o', 'l', 'd'};
constexpr std::size_t IMAGE_LENGTH = 200000;
// A file-size limit below the image's length: a disk that fills up.
constexpr rlim_t FULL_DISK = 100000;

std::string repeated(const std::string& part, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += part;
    return s;
}

// A name of exactly `length` bytes.
std::string name_of_length(std::size_t length) {
    return std::string(length - 4, 'n') + ".d88";
}

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Whether the process has ended (and waits to be collected).
bool exited(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    return line.empty() || (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'Z');
}

using step = std::function<void(const fs::path& dir)>;

// Symbolic links link1 -> link2 -> ... -> link<count> -> real.d88.
step link_chain(int count) {
    return [count](const fs::path& dir) {
        for (int i = 1; i <= count; ++i) {
            const std::string next = i == count ? "real.d88" : "link" + std::to_string(i + 1);
            fs::create_symlink(next, dir / ("link" + std::to_string(i)));
        }
    };
}

step make_folder(const std::string& name) {
    return [name](const fs::path& dir) { fs::create_directory(dir / name); };
}

step set_bits(const std::string& name, fs::perms bits) {
    return [name, bits](const fs::path& dir) { fs::permissions(dir / name, bits); };
}

// What a run prints for each way of meeting the output: a new file, an
// older file replaced, the input converted in place.  "converted",
// "cannot open" or "cannot write" (followed by the output's name), or empty
// where the way does not apply.
struct output_case {
    const char* name;
    std::string output;   // as given to the tool
    std::string written;  // the file that takes the image, when not `output`
    std::string when_new;
    std::string when_replaced;
    std::string when_in_place;
    limits limit{};
    step prepare{};  // before the files are laid down
    step seal{};     // after (permissions, attributes)
    step unseal{};   // undoes `seal`, so that the folder can be read back
    bool needs_root = false;
    bool posix_only = false;  // links, signals, permission bits
    bool disk_set = false;    // the image is a set of three disks
};

void PrintTo(const output_case& c, std::ostream* os) {
    *os << c.name;
}

enum class way { new_output, replaced, in_place };

class Outputs : public Sidefold, public testing::WithParamInterface<output_case> {
protected:
    // Empties the scratch folder between the ways of one case.
    void reset() {
        TearDown();
        ASSERT_TRUE(fs::create_directory(dir));
    }
};

TEST_P(Outputs, ConvertWholeOrLeaveEverythingAsItWas) {
    const output_case& c = GetParam();
    if (windows_build() && c.posix_only) GTEST_SKIP() << "a POSIX case: links, signals or permission bits";
    if (c.needs_root && !running_as_root()) GTEST_SKIP() << "only root can lay down this case";
    if (c.limit.unprivileged && running_as_root() && !unprivileged_user_can_run_the_tool()) {
        GTEST_SKIP() << "user " << UNPRIVILEGED_USER << " cannot reach " << tool_for_another_user();
    }
    const disk_set set = three_disks();
    const bytes image = c.disk_set ? set.in : sized(IMAGE_LENGTH);
    const bytes converted_image = c.disk_set ? set.out : expected_output(image);
    const std::string written = c.written.empty() ? c.output : c.written;
    for (const way w : {way::new_output, way::replaced, way::in_place}) {
        const std::string& expected = w == way::new_output ? c.when_new
                                      : w == way::replaced ? c.when_replaced
                                                           : c.when_in_place;
        if (expected.empty()) continue;
        SCOPED_TRACE(w == way::new_output ? "new output" : w == way::replaced ? "replaced output" : "in place");
        reset();
        if (c.prepare) c.prepare(dir);
        std::string input = "in.d88";
        if (w == way::in_place) {
            write_file(at(written), image);
            input = written;
        } else {
            write_file(at(input), image);
            if (w == way::replaced) write_file(at(written), OLD);
        }
        const auto before = snapshot();
        if (c.limit.unprivileged) hand_over(dir);
        if (c.seal) c.seal(dir);

        const outcome o = sidefold({input, c.output}, c.limit);

        if (c.unseal) c.unseal(dir);
        const bool converted = expected == "converted";
        EXPECT_EQ(o.out, converted ? "converted\n" : expected + " " + c.output + "\n");
        EXPECT_EQ(o.status, converted ? 0 : 1);
        auto after = before;
        if (converted) after[written] = converted_image;
        EXPECT_EQ(snapshot(), after) << "the target is whole, and nothing else changed or was added";
    }
}

const std::string JAPANESE_85 = repeated("デ", 85);  // 255 bytes in UTF-8

const step READ_ONLY = set_bits("ro", fs::perms::owner_read | fs::perms::owner_exec);
const step WRITABLE = set_bits("ro", fs::perms::owner_all);
const limits UNPRIVILEGED{RLIM_INFINITY, RLIM_INFINITY, false, true};
const limits UNPRIVILEGED_ON_A_FULL_DISK{FULL_DISK, RLIM_INFINITY, false, true};

// Another user of the machine, who plants links and files in a shared
// folder: daemon, as root lays it down.
constexpr uid_t PLANTER = 1;
const limits AS_NOBODY = UNPRIVILEGED;

// A shared folder `shared` as /tmp is: root's, sticky, that all may write
// (`bits`), and the entry `name` in it made `owner`'s.
step share(const std::string& name, uid_t owner, fs::perms bits = fs::perms::all) {
    return [name, owner, bits](const fs::path& dir) {
        EXPECT_EQ(lchown((dir / "shared").c_str(), 0, UNPRIVILEGED_GROUP), 0);
        fs::permissions(dir / "shared", bits | fs::perms::sticky_bit);
        if (fs::exists(dir / "private")) fs::permissions(dir / "private", fs::perms::owner_all);
        const fs::path entry = dir / "shared" / name;
        if (!fs::is_symlink(entry) && !fs::exists(entry)) return;
        EXPECT_EQ(lchown(entry.c_str(), owner, owner), 0);
        if (!fs::is_symlink(entry)) {
            using p = fs::perms;
            fs::permissions(entry, p::owner_read | p::owner_write | p::group_read | p::group_write | p::others_read |
                                       p::others_write);
        }
    };
}

// A link shared/out.d88 to `target` (from the shared folder).
step shared_link(const std::string& target) {
    return [target](const fs::path& dir) {
        fs::create_directories(dir / "shared");
        fs::create_directories(dir / "private");
        fs::create_symlink(target, dir / "shared/out.d88");
    };
}

// Rows that only a POSIX system has (links, signals, permission bits), and
// rows that only root can lay down.
output_case posix(output_case c) {
    c.posix_only = true;
    return c;
}
output_case posix_as_root(output_case c) {
    c.posix_only = true;
    c.needs_root = true;
    return c;
}
// A row whose image is a set of disks.
output_case of_a_set(output_case c) {
    c.disk_set = true;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Names, Outputs,
    testing::Values(output_case{"name_of_233_bytes", name_of_length(233), "", "converted", "converted", "converted"},
                    output_case{"name_of_234_bytes", name_of_length(234), "", "converted", "converted", "converted"},
                    output_case{"name_of_240_bytes", name_of_length(240), "", "converted", "converted", "converted"},
                    output_case{"name_of_255_bytes", name_of_length(255), "", "converted", "converted", "converted"},
                    output_case{"japanese_name_of_85_characters", JAPANESE_85, "", "converted", "converted",
                                "converted"},
                    output_case{"long_name_on_a_full_disk", JAPANESE_85, "", "cannot write", "cannot write",
                                "cannot write", limits{FULL_DISK}},
                    output_case{"empty_name", "", "", "cannot open", "", ""},
                    output_case{"trailing_slash", "out.d88/", "out.d88", "cannot open", "cannot open", "cannot open"},
                    output_case{"folder", "folder", "", "cannot open", "", "", {}, make_folder("folder")},
                    of_a_set({"set_of_disks", "out.d88", "", "converted", "converted", "converted"}),
                    of_a_set({"set_of_disks_on_a_full_disk", "out.d88", "", "cannot write", "cannot write",
                              "cannot write", limits{FULL_DISK}})),
    case_name());

INSTANTIATE_TEST_SUITE_P(
    PosixNames, Outputs,
    testing::Values(
        posix({"link_loop",
               "a.d88",
               "",
               "cannot open",
               "",
               "",
               {},
               [](const fs::path& dir) {
                   fs::create_symlink("b.d88", dir / "a.d88");
                   fs::create_symlink("a.d88", dir / "b.d88");
               }}),
        posix({"chain_of_40_links", "link1", "real.d88", "converted", "converted", "converted", {}, link_chain(40)}),
        posix({"chain_of_41_links",
               "link1",
               "real.d88",
               "cannot open",
               "cannot open",
               "cannot open",
               {},
               link_chain(41)}),
        posix({"dangling_link",
               "out.d88",
               "store/new.d88",
               "converted",
               "",
               "",
               {},
               [](const fs::path& dir) {
                   fs::create_directory(dir / "store");
                   fs::create_symlink("store/new.d88", dir / "out.d88");
               }}),
        posix({"file_size_limit_with_its_signal", "out.d88", "", "cannot write", "cannot write", "cannot write",
               limits{FULL_DISK, RLIM_INFINITY, true}})),
    case_name());

// Folders that refuse a new name or a rename.  As root, the tool runs as an
// unprivileged user, since permissions do not bind root.
INSTANTIATE_TEST_SUITE_P(
    Folders, Outputs,
    testing::Values(
        posix({"read_only_folder", "ro/out.d88", "", "cannot open", "converted", "converted", UNPRIVILEGED,
               make_folder("ro"), READ_ONLY, WRITABLE}),
        posix({"read_only_folder_on_a_full_disk", "ro/out.d88", "", "cannot open", "cannot write", "converted",
               UNPRIVILEGED_ON_A_FULL_DISK, make_folder("ro"), READ_ONLY, WRITABLE}),
        // A set in place has every disk's header rewritten.
        of_a_set(posix({"set_of_disks_in_a_read_only_folder", "ro/out.d88", "", "cannot open", "converted", "converted",
                        UNPRIVILEGED, make_folder("ro"), READ_ONLY, WRITABLE})),
        // A file-size limit refuses even the headers past it, in place: the
        // headers written before it are put back.
        of_a_set(posix({"set_of_disks_in_a_read_only_folder_past_a_size_limit", "ro/out.d88", "", "cannot open",
                        "cannot write", "cannot write", UNPRIVILEGED_ON_A_FULL_DISK, make_folder("ro"), READ_ONLY,
                        WRITABLE})),
        posix({"write_only_target",
               "out.d88",
               "",
               "",
               "converted",
               "",
               UNPRIVILEGED,
               {},
               set_bits("out.d88", fs::perms::owner_write),
               set_bits("out.d88", fs::perms::owner_read | fs::perms::owner_write)}),
        // Another user's file, writable by all, in a shared sticky folder.
        posix_as_root({"sticky_folder", "shared/out.d88", "", "converted", "converted", "converted", UNPRIVILEGED,
                       make_folder("shared"),
                       [](const fs::path& dir) {
                           EXPECT_EQ(lchown((dir / "shared").c_str(), 0, 0), 0);
                           fs::permissions(dir / "shared", fs::perms::all | fs::perms::sticky_bit);
                           const fs::path target = dir / "shared/out.d88";
                           if (!fs::exists(target)) return;  // a new output
                           EXPECT_EQ(lchown(target.c_str(), 0, 0), 0);
                           fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write |
                                                       fs::perms::group_read | fs::perms::group_write |
                                                       fs::perms::others_read | fs::perms::others_write);
                       }}),
        // In a shared sticky folder, a link or a file that
        // another user put there is refused, as the system
        // refuses it for a plain open: for root, and for a user.
        posix_as_root({"planted_link_in_a_sticky_folder_as_root",
                       "shared/out.d88",
                       "private/secret.d88",
                       "cannot open",
                       "cannot open",
                       "cannot open",
                       {},
                       shared_link("../private/secret.d88"),
                       share("out.d88", UNPRIVILEGED_USER)}),
        posix_as_root({"planted_link_in_a_sticky_folder_as_a_user", "shared/out.d88", "mine.d88", "cannot open",
                       "cannot open", "cannot open", AS_NOBODY, shared_link("../mine.d88"), share("out.d88", PLANTER)}),
        posix_as_root({"own_link_in_a_sticky_folder", "shared/out.d88", "mine.d88", "converted", "converted",
                       "converted", AS_NOBODY, shared_link("../mine.d88"), share("out.d88", UNPRIVILEGED_USER)}),
        posix_as_root({"folder_owners_link_in_a_sticky_folder", "shared/out.d88", "mine.d88", "converted", "converted",
                       "converted", AS_NOBODY, shared_link("../mine.d88"), share("out.d88", 0)}),
        // A link among the folders of the path is judged the same.
        posix_as_root({"planted_folder_link_in_a_sticky_folder",
                       "shared/dl/secret.d88",
                       "private/secret.d88",
                       "cannot open",
                       "cannot open",
                       "cannot open",
                       {},
                       [](const fs::path& dir) {
                           fs::create_directories(dir / "shared");
                           fs::create_directories(dir / "private");
                           fs::create_directory_symlink("../private", dir / "shared/dl");
                       },
                       share("dl", UNPRIVILEGED_USER)}),
        posix_as_root({"planted_link_in_a_sticky_folder_its_group_may_write",
                       "shared/out.d88",
                       "private/secret.d88",
                       "cannot open",
                       "cannot open",
                       "cannot open",
                       {},
                       shared_link("../private/secret.d88"),
                       share("out.d88", UNPRIVILEGED_USER, fs::perms::owner_all | fs::perms::group_all)}),
        posix_as_root({"planted_file_in_a_sticky_folder_as_root",
                       "shared/out.d88",
                       "",
                       "",
                       "cannot open",
                       "cannot open",
                       {},
                       make_folder("shared"),
                       share("out.d88", UNPRIVILEGED_USER)}),
        posix_as_root({"planted_file_in_a_sticky_folder_as_a_user", "shared/out.d88", "", "", "cannot open",
                       "cannot open", AS_NOBODY, make_folder("shared"), share("out.d88", PLANTER)}),
        posix_as_root({"planted_file_in_a_sticky_folder_its_group_may_write",
                       "shared/out.d88",
                       "",
                       "",
                       "cannot open",
                       "cannot open",
                       {},
                       make_folder("shared"),
                       share("out.d88", UNPRIVILEGED_USER, fs::perms::owner_all | fs::perms::group_all)}),
        // A target that takes nothing but appends is neither
        // replaced nor written in place.
        posix_as_root({"append_only_target",
                       "out.d88",
                       "",
                       "",
                       "cannot open",
                       "cannot open",
                       {},
                       {},
                       [](const fs::path& dir) { run("chattr +a '" + (dir / "out.d88").string() + "'"); },
                       [](const fs::path& dir) { run("chattr -a '" + (dir / "out.d88").string() + "'"); }}),
        posix_as_root({"append_only_folder",
                       "ao/out.d88",
                       "",
                       "cannot open",
                       "converted",
                       "converted",
                       {},
                       make_folder("ao"),
                       [](const fs::path& dir) { run("chattr +a '" + (dir / "ao").string() + "'"); },
                       [](const fs::path& dir) { run("chattr -a '" + (dir / "ao").string() + "'"); }})),
    case_name());

class Output : public Sidefold {};

// A path close to PATH_MAX, made and read relative to the scratch folder.
TEST_F(Output, PathNearTheSystemLimit) {
    if (windows_build()) GTEST_SKIP() << "Windows paths have a limit of their own";
    const long path_max = pathconf(dir.c_str(), _PC_PATH_MAX);
    ASSERT_GT(path_max, 300);
    const std::string folder(200, 'f');
    std::string relative;
    while (relative.size() + folder.size() + 1 + 20 < static_cast<std::size_t>(path_max) - 1) {
        relative += folder + "/";
    }
    const std::string name = std::string(static_cast<std::size_t>(path_max) - 2 - relative.size() - 4, 'n') + ".d88";
    const std::string output = relative + name;
    ASSERT_EQ(output.size(), static_cast<std::size_t>(path_max) - 2);
    const fs::path home = fs::current_path();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    fs::create_directories(relative);
    const bytes image = sized(IMAGE_LENGTH);
    write_file("in.d88", image);
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced output" : "new output");
        if (replaced) write_file(output, OLD);
        EXPECT_EQ(sidefold({"in.d88", output}).out, "converted\n");
        EXPECT_EQ(read_file(output), expected_output(image));
    }
    write_file(output, image);
    EXPECT_EQ(sidefold({output, output}).out, "converted\n");
    EXPECT_EQ(read_file(output), expected_output(image));
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(relative)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u) << "no temporary file may remain";
    ASSERT_EQ(chdir(home.c_str()), 0);
}

// Two runs at once in a folder where the target can only be written in
// place: a lock keeps them from mixing.
TEST_F(Output, RacingRunsInAReadOnlyFolder) {
    if (windows_build()) GTEST_SKIP() << "POSIX folder permissions";
    const limits unprivileged{RLIM_INFINITY, RLIM_INFINITY, false, true};
    if (running_as_root() && !unprivileged_user_can_run_the_tool()) GTEST_SKIP() << "the tool is out of reach";
    std::vector<bytes> expected;
    fs::create_directory(at("ro"));
    for (int i = 0; i < 2; ++i) {
        bytes in = test_images::seqtrk(0x40, test_images::CAPACITY - static_cast<std::size_t>(i) * 100000);
        in[in.size() - 1] = static_cast<std::uint8_t>(i + 1);
        write_file(at("in" + std::to_string(i) + ".d88"), in);
        expected.push_back(expected_output(in));
    }
    write_file(at("ro/out.d88"), OLD);
    hand_over(dir);
    fs::permissions(at("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const child first = start({"in0.d88", "ro/out.d88"}, unprivileged);
        const child second = start({"in1.d88", "ro/out.d88"}, unprivileged);
        EXPECT_EQ(finish(first).out, "converted\n");
        EXPECT_EQ(finish(second).out, "converted\n");
        const bytes out = read_file(at("ro/out.d88"));
        EXPECT_TRUE(out == expected[0] || out == expected[1]) << "the output must be one whole image";
    }
    fs::permissions(at("ro"), fs::perms::owner_all);
}

// Anyone who may read the target can hold a lock on it: a run that can
// only write in place waits for it a few seconds, then says it cannot
// write, and changes nothing.
TEST_F(Output, LockHeldByAnotherEndsInCannotWrite) {
    if (windows_build()) GTEST_SKIP() << "POSIX folder permissions and locks";
    if (running_as_root() && !unprivileged_user_can_run_the_tool()) GTEST_SKIP() << "the tool is out of reach";
    fs::create_directory(at("ro"));
    write_file(at("in.d88"), sized(IMAGE_LENGTH));
    write_file(at("ro/out.d88"), OLD);
    hand_over(dir);
    fs::permissions(at("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    const int reader = open(at("ro/out.d88").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(flock(reader, LOCK_SH), 0);
    const auto began = std::chrono::steady_clock::now();
    const child c = start({"in.d88", "ro/out.d88"}, UNPRIVILEGED);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - began < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended = exited(c.pid);
    }
    if (!ended) kill(c.pid, SIGKILL);
    const outcome o = collect(c);
    close(reader);
    fs::permissions(at("ro"), fs::perms::owner_all);
    EXPECT_TRUE(ended) << "the run still waited after 30 s";
    EXPECT_EQ(o.out, "cannot write ro/out.d88\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(read_file(at("ro/out.d88")), OLD);
}

// A folder whose file system has no free inode takes no temporary file:
// the disk is full, for a new output as for a replaced one.
TEST_F(Output, FolderWithoutFreeInodes) {
    if (windows_build()) GTEST_SKIP() << "a Linux file system";
    if (!running_as_root()) GTEST_SKIP() << "only root can mount a file system";
    const fs::path full = at("full");
    fs::create_directory(full);
    if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=4m,nr_inodes=4") != 0) {
        GTEST_SKIP() << "cannot mount tmpfs: " << std::strerror(errno);
    }
    const bytes image = sized(IMAGE_LENGTH);
    write_file(at("in.d88"), image);
    write_file(full / "old.d88", OLD);
    write_file(full / "disk.d88", image);
    // Use up the inodes that are left.
    for (int i = 0; i < 8; ++i) write_file(full / ("filler" + std::to_string(i)), {});
    const auto before = snapshot();
    EXPECT_EQ(sidefold({"in.d88", "full/new.d88"}).out, "cannot write full/new.d88\n");
    EXPECT_EQ(sidefold({"in.d88", "full/old.d88"}).out, "cannot write full/old.d88\n");
    EXPECT_EQ(sidefold({"full/disk.d88", "full/disk.d88"}).out, "cannot write full/disk.d88\n");
    EXPECT_EQ(snapshot(), before);
    umount(full.c_str());
}

// A file bind-mounted over the target cannot be renamed over, but can be
// written: it is written in place.
TEST_F(Output, FileMountedOverTheTarget) {
    if (windows_build()) GTEST_SKIP() << "a Linux mount";
    if (!running_as_root()) GTEST_SKIP() << "only root can mount a file";
    const bytes image = sized(IMAGE_LENGTH);
    write_file(at("in.d88"), image);
    write_file(at("backing.d88"), OLD);
    write_file(at("out.d88"), {'u', 'n', 'd', 'e', 'r'});
    if (mount(at("backing.d88").c_str(), at("out.d88").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot bind-mount a file: " << std::strerror(errno);
    }
    const outcome o = sidefold({"in.d88", "out.d88"});
    EXPECT_EQ(o.out, "converted\n");
    EXPECT_EQ(read_file(at("out.d88")), expected_output(image));
    EXPECT_EQ(snapshot().size(), 3u) << "no temporary file may remain";
    umount(at("out.d88").c_str());
    EXPECT_EQ(read_file(at("backing.d88")), expected_output(image)) << "the mounted file took the image";
}

// A FIFO whose reader goes away early: a failed write, not a dead process.
TEST_F(Output, FifoWhoseReaderQuits) {
    if (windows_build()) GTEST_SKIP() << "a POSIX FIFO";
    write_file(at("in.d88"), sized(test_images::CAPACITY));
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
    const child c = start({"in.d88", "pipe"});
    const int reader = open(at("pipe").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    char first[16];
    EXPECT_GT(read(reader, first, sizeof first), 0);
    close(reader);
    const outcome o = finish(c);
    EXPECT_EQ(o.out, "cannot write pipe\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(snapshot().size(), 2u);
}

bool have_strace() {
    return run("strace -V >/dev/null 2>&1");
}

// A flush that the storage fails: the target stays as it was.
TEST_F(Output, FailedFlushLeavesTheTargetAsItWas) {
    if (windows_build()) GTEST_SKIP() << "strace runs native builds";
    if (!have_strace()) GTEST_SKIP() << "strace is missing (apt-get install strace)";
    write_file(at("in.d88"), sized(IMAGE_LENGTH));
    write_file(at("out.d88"), OLD);
    const limits failing_flush{
        RLIM_INFINITY,
        RLIM_INFINITY,
        false,
        false,
        {"strace", "-f", "-o", "/dev/null", "-e", "trace=fsync,fdatasync", "-e", "inject=fsync,fdatasync:error=EIO"}};
    for (const char* output : {"out.d88", "new.d88", "in.d88"}) {
        SCOPED_TRACE(output);
        const auto before = snapshot();
        const outcome o = sidefold({"in.d88", output}, failing_flush);
        EXPECT_EQ(o.out, std::string("cannot write ") + output + "\n");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(snapshot(), before);
    }
}

// A private target is never readable by others through its replacement:
// the temporary file has no name while it is written, and no group or other
// bits once it has one, before the rename.
TEST_F(Output, PrivateTargetStaysPrivateWhileReplaced) {
    if (windows_build()) GTEST_SKIP() << "POSIX permission bits";
    if (!have_strace()) GTEST_SKIP() << "strace is missing (apt-get install strace)";
    write_file(at("in.d88"), sized(IMAGE_LENGTH));
    write_file(at("out.d88"), OLD);
    fs::permissions(at("out.d88"), fs::perms::owner_read | fs::perms::owner_write);
    // Each system call on the way is held up, so that the temporary file
    // can be looked at in between.
    for (const char* held : {"fchmod", "pwrite64", "fsync", "rename,renameat,renameat2"}) {
        SCOPED_TRACE(held);
        const limits slow{RLIM_INFINITY,
                          RLIM_INFINITY,
                          false,
                          false,
                          {"strace", "-f", "-o", "/dev/null", "-e", std::string("trace=") + held, "-e",
                           std::string("inject=") + held + ":delay_enter=300000"}};
        const child c = start({"in.d88", "out.d88"}, slow);
        // Looked at while the run is held, as soon as it is there (an
        // emulated run takes a while to get so far).
        int seen = 0;
        for (int look = 0; look < 300 && seen == 0; ++look) {
            std::this_thread::sleep_for(std::chrono::milliseconds(look == 0 ? 150 : 10));
            std::error_code error;
            for (const auto& e : fs::directory_iterator(dir, error)) {
                const std::string name = e.path().filename().string();
                if (name == "in.d88" || name == "out.d88") continue;
                ++seen;
                const fs::perms bits = fs::status(e.path(), error).permissions();
                if (!error) {
                    EXPECT_EQ(bits & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << name;
                }
            }
        }
        EXPECT_EQ(finish(c).out, "converted\n");
        if (std::string(held).find("rename") == 0) {
            EXPECT_EQ(seen, 1) << "the temporary file was not seen";
        } else {
            EXPECT_LE(seen, 1) << "more than one temporary file";
        }
        EXPECT_EQ(fs::status(at("out.d88")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
}

}  // namespace

namespace {

// Two images of one length that differ in their headers and their tracks,
// so that one's header over the other's tracks shows.
std::vector<bytes> two_images(std::size_t length) {
    std::vector<bytes> images;
    for (std::uint32_t i = 0; i < 2; ++i) {
        bytes image = test_images::seqtrk(0x40, length, {{0, 0x1000u + i}, {81, 0x2000u + i}});
        for (std::size_t at = test_images::HEADER; at < length; at += 512) image[at] = static_cast<std::uint8_t>(i);
        images.push_back(image);
    }
    return images;
}

// A folder in which the output can only be written in place: append-only
// as root, read-only for the unprivileged user otherwise.  Empty when the
// case cannot be laid down here.
struct in_place_folder {
    const char* name;
    limits limit;
    bool needs_root;
};

const in_place_folder IN_PLACE_FOLDERS[] = {{"append-only folder", {}, true},
                                            {"read-only folder", {RLIM_INFINITY, RLIM_INFINITY, false, true}, false}};

class InPlace : public Sidefold {
protected:
    bool usable(const in_place_folder& f) {
        if (windows_build()) return false;
        if (f.needs_root && !running_as_root()) return false;
        return !(f.limit.unprivileged && running_as_root() && !unprivileged_user_can_run_the_tool());
    }
    void seal(const in_place_folder& f) {
        if (f.needs_root) {
            ASSERT_TRUE(run("chattr +a '" + at("box").string() + "'"));
        } else {
            hand_over(dir);
            fs::permissions(at("box"), fs::perms::owner_read | fs::perms::owner_exec);
        }
    }
    void unseal(const in_place_folder& f) {
        if (f.needs_root) {
            run("chattr -a '" + at("box").string() + "'");
        } else {
            fs::permissions(at("box"), fs::perms::owner_all);
        }
    }
};

// A run converting a file in place while another run writes its own image
// to that file: the file ends as one whole image, never one run's header
// over the other's tracks.  The run in place may find its input changed,
// either before it reads (then it is no SEQTRK image any more) or after
// (then it leaves the file as the other run left it).
TEST_F(InPlace, RunRacingAnotherRunLeavesOneWholeImage) {
    constexpr int ROUNDS = 200;
    int checked = 0;
    for (const in_place_folder& f : IN_PLACE_FOLDERS) {
        if (!usable(f)) continue;
        SCOPED_TRACE(f.name);
        fs::create_directory(at("box"));
        const std::vector<bytes> images = two_images(300000);
        const bytes converted_a = expected_output(images[0]);
        const bytes converted_b = expected_output(images[1]);
        write_file(at("b.d88"), images[1]);
        int mixed = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            write_file(at("box/x.d88"), images[0]);
            seal(f);
            const child in_place = start({"box/x.d88", "box/x.d88"}, f.limit);
            const child other = start({"b.d88", "box/x.d88"}, f.limit);
            const outcome first = finish(in_place);
            const outcome second = finish(other);
            unseal(f);
            EXPECT_EQ(second.out, "converted\n");
            EXPECT_TRUE(first.out == "converted\n" || first.out == "cannot write box/x.d88\n" || first.out == MEDIA_10)
                << first.out;
            const bytes out = read_file(at("box/x.d88"));
            if (out != converted_a && out != converted_b) ++mixed;
        }
        EXPECT_EQ(mixed, 0) << "rounds of " << ROUNDS << " that left a mix of two images";
        EXPECT_EQ(snapshot().size(), 3u) << "nothing is added";
        fs::remove_all(at("box"));
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "no folder that only takes writing in place can be laid down here";
}

// A signal that lands while a longer file is written in place waits until
// the file is whole and reported: never the new image followed by the old
// one's tail, nor a converted file without its line.
// So do the two signals that the C library keeps for itself (32 and 33 with
// glibc), which also end a process.
TEST_F(InPlace, SignalWhileWritingWaitsUntilTheFileIsWhole) {
    if (!have_strace()) GTEST_SKIP() << "strace is missing (apt-get install strace)";
    const bytes image = sized(IMAGE_LENGTH);
    const bytes old = sized(IMAGE_LENGTH * 2);
    int checked = 0;
    for (const in_place_folder& f : IN_PLACE_FOLDERS) {
        if (!usable(f)) continue;
        for (const int signal_number : {SIGTERM, 32, 33}) {
            SCOPED_TRACE(std::string(f.name) + ", signal " + std::to_string(signal_number));
            fs::create_directory(at("box"));
            write_file(at("in.d88"), image);
            write_file(at("box/out.d88"), old);
            seal(f);
            limits held = f.limit;
            held.under = {
                "strace", "-f", "-o", "/dev/null", "-e", "trace=pwrite64", "-e", "inject=pwrite64:delay_exit=300000"};
            const child c = start({"in.d88", "box/out.d88"}, held);
            const pid_t tool = traced_process(c.pid);
            // Sent once the write has begun, while its return is held.
            const bytes converted = expected_output(image);
            const bytes header(converted.begin(), converted.begin() + test_images::HEADER);
            bool begun = false;
            for (int look = 0; look < 2000 && !begun; ++look) {
                const bytes now = read_file(at("box/out.d88"));
                begun = now.size() >= header.size() && std::equal(header.begin(), header.end(), now.begin());
                if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(begun) << "the write was never seen";
            kill(tool, signal_number);
            const outcome o = finish(c);
            unseal(f);
            const bytes out = read_file(at("box/out.d88"));
            EXPECT_TRUE(out == old || out == expected_output(image))
                << "the file must be one whole image, not " << out.size() << " bytes";
            // A file that was converted is reported so, and only then does
            // the signal end the run.
            if (out == expected_output(image)) {
                EXPECT_EQ(o.out, "converted\n");
            }
            // Natively a signal let through acts before the run goes on; an
            // emulator may deliver it later, and so, in some runs of this
            // test, did a build with AddressSanitizer (the file was whole
            // every time).
            if (!emulated() && !UNDER_ADDRESS_SANITIZER) {
                EXPECT_EQ(o.status, 128 + signal_number) << "the signal ends the run once it has reported";
            }
            fs::remove_all(at("box"));
        }
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "no folder that only takes writing in place can be laid down here";
}

// Written in place, by root too, a file loses its set-user-ID and
// set-group-ID bits, as a replaced one does: an image is not a program.
TEST_F(InPlace, SetIdBitsAreDropped) {
    const in_place_folder& append_only = IN_PLACE_FOLDERS[0];
    if (!usable(append_only)) GTEST_SKIP() << "only root can lay down an append-only folder";
    const bytes image = sized(IMAGE_LENGTH);
    write_file(at("in.d88"), image);
    for (const bool header_only : {true, false}) {
        SCOPED_TRACE(header_only ? "the input itself" : "another file");
        fs::create_directory(at("box"));
        write_file(at("box/out.d88"), header_only ? image : OLD);
        ASSERT_EQ(chmod(at("box/out.d88").c_str(), 06755), 0);
        seal(append_only);
        const outcome o = sidefold({header_only ? "box/out.d88" : "in.d88", "box/out.d88"});
        unseal(append_only);
        EXPECT_EQ(o.out, "converted\n");
        EXPECT_EQ(read_file(at("box/out.d88")), expected_output(image));
        struct stat st {};
        ASSERT_EQ(stat(at("box/out.d88").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        fs::remove_all(at("box"));
    }
}

// On ext4 without extents (an ext3 layout) the system reserves no blocks
// ahead, and a growing file needs blocks of its own for the map of its
// data: with free space a few blocks more than the file lacks, writing in
// place does not start, and with enough it converts.
TEST_F(InPlace, GrowingFileOnAnExt4WithoutExtentsNearlyFull) {
    if (windows_build()) GTEST_SKIP() << "a Linux file system";
    if (!running_as_root()) GTEST_SKIP() << "only root can mount a file system";
    if (!run("command -v mkfs.ext4 >/dev/null")) GTEST_SKIP() << "mkfs.ext4 is missing (apt-get install e2fsprogs)";
    if (!unprivileged_user_can_run_the_tool()) GTEST_SKIP() << "the tool is out of reach";
    const fs::path image_file = at("ext.img");
    const fs::path disk = at("disk");
    fs::create_directory(disk);
    if (!run("truncate -s 8M '" + image_file.string() + "' && mkfs.ext4 -q -F -b 1024 -m 0 -O ^extents,^64bit '" +
             image_file.string() + "' && mount -o loop '" + image_file.string() + "' '" + disk.string() + "'")) {
        GTEST_SKIP() << "cannot mount an ext4 without extents from an image file";
    }
    const bytes image = sized(test_images::CAPACITY);
    write_file(at("in.d88"), image);
    fs::create_directory(disk / "box");
    const fs::path target = disk / "box/out.d88";
    bytes old = sized(348848);
    for (std::size_t i = test_images::HEADER; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i * 7);
    write_file(target, old);
    // Fill the disk, then free what the target lacks and two blocks more.
    const fs::path filler = disk / "filler";
    {
        std::ofstream fill(filler, std::ios::binary);
        const std::vector<char> chunk(1 << 12, 'f');
        while (fill.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
        }
    }
    const auto free_blocks = [&disk] {
        sync();
        struct statvfs space {};
        return statvfs(disk.c_str(), &space) == 0 ? static_cast<std::uintmax_t>(space.f_bavail) : 0;
    };
    const std::uintmax_t lacking = (test_images::CAPACITY + 1023) / 1024 - (old.size() + 1023) / 1024;
    for (std::uintmax_t now = free_blocks(); now < lacking + 2; now = free_blocks()) {
        fs::resize_file(filler, fs::file_size(filler) - (lacking + 2 - now) * 1024);
    }
    // Freeing the filler's blocks frees blocks of its map too: what is over
    // goes to small files, which need no map.
    for (int pad = 0; free_blocks() > lacking + 2; ++pad) {
        const std::uintmax_t over = std::min<std::uintmax_t>(free_blocks() - (lacking + 2), 8);
        write_file(disk / ("pad" + std::to_string(pad)), bytes(static_cast<std::size_t>(over) * 1024, 'p'));
    }
    ASSERT_EQ(free_blocks(), lacking + 2);
    hand_over(dir);
    fs::permissions(disk / "box", fs::perms::owner_read | fs::perms::owner_exec);
    const limits as_user{RLIM_INFINITY, RLIM_INFINITY, false, true};
    const outcome nearly_full = sidefold({"in.d88", "disk/box/out.d88"}, as_user);
    EXPECT_EQ(nearly_full.out, "cannot write disk/box/out.d88\n");
    EXPECT_EQ(read_file(target), old) << "the old file must be left as it was";
    fs::resize_file(filler, fs::file_size(filler) - std::uintmax_t{200} * 1024);
    EXPECT_EQ(sidefold({"in.d88", "disk/box/out.d88"}, as_user).out, "converted\n");
    EXPECT_EQ(read_file(target), expected_output(image));
    fs::permissions(disk / "box", fs::perms::owner_all);
    umount(disk.c_str());
}

// A file with holes holds fewer blocks than its length: writing it in
// place on a nearly full disk must not start unless its blocks are had.
TEST_F(InPlace, FileWithHolesOnANearlyFullDiskIsLeftAsItWas) {
    if (windows_build()) GTEST_SKIP() << "a Linux file system";
    if (!running_as_root()) GTEST_SKIP() << "only root can mount a file system";
    if (!unprivileged_user_can_run_the_tool()) GTEST_SKIP() << "the tool is out of reach";
    const fs::path small = at("small");
    fs::create_directory(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=512k") != 0) {
        GTEST_SKIP() << "cannot mount tmpfs: " << std::strerror(errno);
    }
    const bytes image = sized(IMAGE_LENGTH);
    write_file(at("in.d88"), image);
    fs::create_directory(small / "box");
    const fs::path target = small / "box/out.d88";
    write_file(target, OLD);
    fs::resize_file(target, 400000);  // a hole after the first bytes
    // Fill the disk until less than the image is free.
    write_file(small / "filler", bytes(std::size_t{400} * 1024));
    const bytes before = read_file(target);
    // As the unprivileged user, in a read-only folder: only writing in
    // place is left.
    hand_over(dir);
    fs::permissions(small / "box", fs::perms::owner_read | fs::perms::owner_exec);
    const limits as_user{RLIM_INFINITY, RLIM_INFINITY, false, true};
    const outcome o = sidefold({"in.d88", "small/box/out.d88"}, as_user);
    EXPECT_EQ(o.out, "cannot write small/box/out.d88\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(read_file(target), before) << "the old file must be left as it was";
    fs::permissions(small / "box", fs::perms::owner_all);
    umount(small.c_str());
}

}  // namespace

namespace {

// Whether the process holds a descriptor on `path`.
bool holds(pid_t pid, const fs::path& path) {
    std::error_code error;
    const fs::path wanted = fs::canonical(path, error);
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unread;
        if (fs::read_symlink(fd.path(), unread) == wanted) return true;
    }
    return false;
}

// The output's path is followed when the image is saved, not only when the
// run begins: an input read from a pipe may take any time, and meanwhile
// its folder may move away or a link take its name.
TEST_F(Output, PathIsFollowedAgainOnceTheInputIsRead) {
    if (windows_build()) GTEST_SKIP() << "FIFOs and links";
    if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc";
    const bytes image = sized(IMAGE_LENGTH);
    struct change {
        const char* name;
        std::string output;
        std::function<void()> make;
        std::string written;  // where the image must be
    };
    const std::vector<change> changes = {
        {"folder_moved", "box/out.d88",
         [this] {
             fs::rename(at("box"), at("box.old"));
             fs::create_directory(at("box"));
         },
         "box/out.d88"},
        {"link_took_the_name", "out.d88", [this] { fs::create_symlink("real.d88", at("out.d88")); }, "real.d88"},
    };
    for (const change& ch : changes) {
        SCOPED_TRACE(ch.name);
        fs::remove_all(at("box"));
        fs::remove_all(at("box.old"));
        fs::remove(at("out.d88"));
        fs::remove(at("in.fifo"));
        fs::create_directory(at("box"));
        write_file(at("real.d88"), OLD);
        ASSERT_EQ(mkfifo(at("in.fifo").c_str(), 0600), 0);
        const child c = start({"in.fifo", ch.output});
        // Opened once the run reads the FIFO (at once, where it never will).
        int fifo = -1;
        for (int look = 0; look < 10000 && fifo < 0 && !exited(c.pid); ++look) {
            fifo = open(at("in.fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (fifo < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(fifo, 0) << "the run never read its input";
        fcntl(fifo, F_SETFL, fcntl(fifo, F_GETFL) & ~O_NONBLOCK);
        // The run has begun its output once it holds the output's folder.
        const fs::path folder = at(fs::path(ch.output).parent_path().string());
        bool begun = false;
        for (int look = 0; look < 10000 && !begun; ++look) {
            begun = holds(c.pid, folder);
            if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(begun) << "the run never began its output, so the change below was made before it looked";
        ch.make();
        ASSERT_EQ(write(fifo, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        close(fifo);
        EXPECT_EQ(finish(c).out, "converted\n");
        EXPECT_EQ(read_file(at(ch.written)), expected_output(image));
        EXPECT_FALSE(fs::exists(at("box.old/out.d88"))) << "written into the folder that moved away";
    }
    EXPECT_TRUE(fs::is_symlink(at("out.d88")));
}

// A folder that may be written and searched but not read cannot be opened
// for a flush of its own: the new name reaches the disk by a flush of its
// file system before "converted".
TEST_F(Output, WriteOnlyFolderIsFlushedBeforeConverted) {
    if (windows_build()) GTEST_SKIP() << "strace runs native builds";
    if (!have_strace()) GTEST_SKIP() << "strace is missing (apt-get install strace)";
    if (running_as_root() && !unprivileged_user_can_run_the_tool()) GTEST_SKIP() << "the tool is out of reach";
    write_file(at("in.d88"), sized(IMAGE_LENGTH));
    fs::create_directory(at("drop"));
    const fs::path trace = at("trace");
    write_file(trace, {});
    hand_over(dir);
    fs::permissions(at("drop"), fs::perms::owner_write | fs::perms::owner_exec);
    limits traced{RLIM_INFINITY, RLIM_INFINITY, false, true};
    traced.under = {"strace",       "-f", "-o",
                    trace.string(), "-e", "trace=link,linkat,rename,renameat,renameat2,fsync,syncfs,sync"};
    const outcome o = sidefold({"in.d88", "drop/out.d88"}, traced);
    fs::permissions(at("drop"), fs::perms::owner_all);
    EXPECT_EQ(o.out, "converted\n");
    std::ifstream lines(trace);
    bool renamed = false;
    bool flushed_after = false;
    for (std::string line; std::getline(lines, line);) {
        // A new output takes its name by a rename, or by a link where the
        // file had none.
        const bool named = line.find("rename") != std::string::npos || line.find("link") != std::string::npos;
        if (named && line.find("= 0") != std::string::npos) renamed = true;
        const bool flush = line.find("sync") != std::string::npos && line.find("= 0") != std::string::npos;
        if (renamed && flush) flushed_after = true;
    }
    fs::remove(trace);
    EXPECT_TRUE(renamed) << "the output was not put into place";
    EXPECT_TRUE(flushed_after) << "nothing was flushed after the rename";
}

// Names of open descriptors: the system takes /dev/fd/N and
// /proc/self/fd/N to the open file itself, which a link read as text does
// not name.  A pipe takes the image as it is; a deleted file is never made
// anew under its link's text.
TEST_F(Output, DescriptorNamesAreTheOpenFiles) {
    if (windows_build()) GTEST_SKIP() << "POSIX descriptor names";
    if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc";
    const bytes image = sized(IMAGE_LENGTH);
    write_file(at("in.d88"), image);
    for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        SCOPED_TRACE(prefix);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const child c = start({"in.d88", prefix + std::to_string(ends[1])});
        close(ends[1]);
        bytes received;
        std::uint8_t chunk[65536];
        for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;)
            received.insert(received.end(), chunk, chunk + got);
        close(ends[0]);
        const outcome o = finish(c);
        EXPECT_EQ(o.out, "converted\n");
        EXPECT_EQ(received, expected_output(image));
    }
    // A file of a long path named by its descriptor: the system's link
    // says nothing of its text's length.
    for (const std::size_t length : {std::size_t{100}, std::size_t{4000}}) {
        SCOPED_TRACE("a path of " + std::to_string(length) + " bytes");
        std::string path = dir.string() + "/";
        while (length - path.size() > 250) path += std::string(200, 'f') + "/";
        fs::create_directories(path);
        path += std::string(length - path.size() - 4, 'n') + ".d88";
        ASSERT_EQ(path.size(), length);
        for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
            SCOPED_TRACE(prefix);
            write_file(path, OLD);
            const int open_file = open(path.c_str(), O_RDWR);  // left to the run
            ASSERT_GE(open_file, 0);
            EXPECT_EQ(sidefold({"in.d88", prefix + std::to_string(open_file)}).out, "converted\n");
            close(open_file);
            EXPECT_EQ(read_file(path), expected_output(image));
        }
        fs::remove_all(at("f" + std::string(199, 'f')));
        fs::remove(path);
    }
    const int gone = open(at("gone.d88").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(gone, 0);
    ASSERT_EQ(unlink(at("gone.d88").c_str()), 0);
    const auto before = snapshot();
    const std::string name = "/proc/self/fd/" + std::to_string(gone);
    const outcome o = sidefold({"in.d88", name});
    close(gone);
    EXPECT_EQ(o.out, "cannot open " + name + "\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(snapshot(), before) << "no file is made under the deleted file's name";
}

}  // namespace

namespace {

// Files of 2 GiB and more, and files dated after January 2038, are files
// like any other, also for a 32-bit build.
TEST_F(Output, LargeAndLateFilesAreFilesLikeAnyOther) {
    const bytes image = sized(IMAGE_LENGTH);
    write_file(at("in.d88"), image);
    constexpr std::uintmax_t THREE_GIB = std::uintmax_t{3} << 30;
    const auto in_2040 = fs::file_time_type::clock::now() + std::chrono::hours(24 * 365 * 14);

    write_file(at("large.d88"), OLD);
    fs::resize_file(at("large.d88"), THREE_GIB);  // a hole, no blocks
    EXPECT_EQ(sidefold({"in.d88", "large.d88"}).out, "converted\n");
    EXPECT_EQ(read_file(at("large.d88")), expected_output(image));

    write_file(at("late.d88"), OLD);
    fs::last_write_time(at("late.d88"), in_2040);
    EXPECT_EQ(sidefold({"in.d88", "late.d88"}).out, "converted\n");
    EXPECT_EQ(read_file(at("late.d88")), expected_output(image));

    write_file(at("huge.d88"), image);
    fs::resize_file(at("huge.d88"), THREE_GIB);
    EXPECT_EQ(sidefold({"-f", "huge.d88", "out.d88"}).out, "image too large: huge.d88\n");

    write_file(at("late-input.d88"), image);
    fs::last_write_time(at("late-input.d88"), in_2040);
    EXPECT_EQ(sidefold({"late-input.d88", "out.d88"}).out, "converted\n");
    EXPECT_EQ(read_file(at("out.d88")), expected_output(image));
}

}  // namespace

namespace {

// A file system made in an image file and mounted for as long as the object
// lives; `why` says what is missing where it cannot be here.
class loop_mount {
public:
    loop_mount(const fs::path& image, const fs::path& point, const std::string& type) : point_(point) {
        if (windows_build()) {
            why = "a Linux file system";
        } else if (!running_as_root()) {
            why = "only root can mount a file system";
        } else if (!run("command -v mkfs." + type + " >/dev/null")) {
            why = "mkfs." + type + " is missing (apt-get install " + type + "-progs)";
        } else {
            // The smallest each takes: XFS 300 MB, btrfs about 110 MB.
            const std::string make = type == "xfs"
                                         ? "truncate -s 320M '" + image.string() + "' && mkfs.xfs -q -f -m reflink=1 "
                                         : "truncate -s 128M '" + image.string() + "' && mkfs.btrfs -q -f ";
            fs::create_directories(point);
            mounted_ = run(make + "'" + image.string() + "' >/dev/null 2>&1 && mount -o loop '" + image.string() +
                           "' '" + point.string() + "'");
            if (!mounted_) why = "cannot mount " + type + " from an image file";
        }
    }
    loop_mount(const loop_mount&) = delete;
    loop_mount& operator=(const loop_mount&) = delete;
    ~loop_mount() {
        if (mounted_) run("umount '" + point_.string() + "'");
    }
    bool ready() const { return mounted_; }
    std::string why;

private:
    fs::path point_;
    bool mounted_ = false;
};

// Whether the run stopped under strace is at the entry of the system call.
bool stopped_in(pid_t pid, long call) {
    std::ifstream state("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return state >> number && number == call;
}

bool wait_until_in(pid_t pid, long call) {
    for (int look = 0; look < 3000; ++look) {
        if (stopped_in(pid, call)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Another user who owns the output's folder swaps the target, again and
// again, with a link to a set-user-ID program of root's that carries a
// secret attribute.  Whatever each run prints, no file is given the
// program's set-ID bit, and none of that user's gets its attribute.
TEST_F(Output, TargetSwappedForALinkGivesAwayNoBitsOrAttributes) {
    if (windows_build()) GTEST_SKIP() << "POSIX owners and links";
    if (!running_as_root()) GTEST_SKIP() << "only root can lay down a set-user-ID program and another user's folder";
    constexpr int RUNS = 300;
    const bytes program{'p', 'r', 'o', 'g'};
    fs::create_directory(at("home"));
    fs::create_directory(at("private"));
    write_file(at("private/program"), program);
    ASSERT_EQ(chmod(at("private/program").c_str(), 04755), 0);
    if (setxattr(at("private/program").c_str(), "user.api_key", "k-123", 5, 0) != 0) {
        GTEST_SKIP() << "the scratch folder's file system takes no extended attributes";
    }
    ASSERT_EQ(chmod(at("private").c_str(), 0700), 0);
    write_file(at("in.d88"), sized(IMAGE_LENGTH));
    ASSERT_EQ(chmod(at("in.d88").c_str(), 0600), 0);
    write_file(at("home/a-2d.d88"), OLD);
    ASSERT_EQ(chown(at("home").c_str(), UNPRIVILEGED_USER, UNPRIVILEGED_GROUP), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t swapper = fork();
    if (swapper == 0) {
        if (setgid(UNPRIVILEGED_GROUP) != 0 || setuid(UNPRIVILEGED_USER) != 0) _exit(1);
        const std::string swap = at("home/swap").string();
        const std::string name = at("home/a-2d.d88").string();
        if (symlink(at("private/program").c_str(), swap.c_str()) != 0) _exit(1);
        if (renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0) _exit(1);
        if (write(ready[1], "s", 1) != 1) _exit(1);
        for (;;) renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    }
    close(ready[1]);
    char started = 0;
    ASSERT_EQ(read(ready[0], &started, 1), 1) << "the other user could not swap the names";
    close(ready[0]);
    std::map<std::string, int> said;
    for (int round = 0; round < RUNS; ++round) ++said[sidefold({"in.d88", "home/a-2d.d88"}).out];
    EXPECT_EQ(waitpid(swapper, nullptr, WNOHANG), 0) << "the swapping stopped";
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    for (const auto& [line, times] : said) {
        EXPECT_TRUE(line == "converted\n" || line == "cannot open home/a-2d.d88\n") << times << " x " << line;
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_symlink() || !e.is_regular_file()) continue;
        struct stat st {};
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        const bool original = e.path() == at("private/program") && read_file(e.path()) == program;
        if (!original) {
            EXPECT_EQ(st.st_mode & 06000, 0u) << e.path() << " was given a set-ID bit";
        }
        char value[16];
        if (e.path().parent_path() == at("home")) {
            EXPECT_LT(getxattr(e.path().c_str(), "user.api_key", value, sizeof value), 0)
                << e.path() << " was given root's attribute";
        }
    }
}

// A loop device over a file of `length` bytes, of root's and mode 0600 as
// any disk is, for as long as the object lives.
class loop_device {
public:
    loop_device(const fs::path& backing, const bytes& contents) {
        write_file(backing, contents);
        std::FILE* found = popen(("losetup -f --show '" + backing.string() + "' 2>/dev/null").c_str(), "r");
        if (found == nullptr) return;
        char line[64] = {};
        if (std::fgets(line, sizeof line, found) != nullptr) name_ = line;
        pclose(found);
        while (!name_.empty() && name_.back() == '\n') name_.pop_back();
        if (!name_.empty() && chmod(name_.c_str(), 0600) != 0) name_.clear();
    }
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;
    ~loop_device() {
        if (!name_.empty()) run("losetup -d " + name_);
    }
    const std::string& name() const { return name_; }
    bytes contents() const {
        bytes now(1 << 16);
        std::ifstream in(name_, std::ios::binary);
        in.read(reinterpret_cast<char*>(now.data()), static_cast<std::streamsize>(now.size()));
        now.resize(static_cast<std::size_t>(in.gcount()));
        return now;
    }

private:
    std::string name_;
};

// In a shared sticky folder (all may write, or its group), root's own link
// leads to a name that another user keeps swapping between a file of that
// user's and a link of that user's to root's disk.  However the swaps fall,
// the disk is never written: each run is refused.
TEST_F(Output, RacingLinkInAStickyFolderNeverReachesADevice) {
    if (windows_build()) GTEST_SKIP() << "POSIX owners, links and devices";
    if (!running_as_root()) GTEST_SKIP() << "only root can lay down a device and another user's files";
    constexpr int RUNS = 1000;     // in each folder
    const bytes disk(8192, 0xd5);  // larger than the image
    const loop_device device(at("disk.img"), disk);
    if (device.name().empty()) GTEST_SKIP() << "no loop device can be set up here";
    write_file(at("in.d88"), sized(5000));
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    for (const mode_t bits : {01777, 01770}) {
        const std::string octal = bits == 01777 ? "1777" : "1770";
        SCOPED_TRACE("folder mode " + octal);
        const fs::path shared = at("shared" + octal);
        fs::create_directory(shared);
        ASSERT_EQ(chown(shared.c_str(), 0, UNPRIVILEGED_GROUP), 0);
        ASSERT_EQ(chmod(shared.c_str(), bits), 0);
        fs::create_symlink(shared / "target.d88", shared / "mylink");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t swapper = fork();
        if (swapper == 0) {
            if (setgid(UNPRIVILEGED_GROUP) != 0 || setuid(UNPRIVILEGED_USER) != 0) _exit(1);
            const std::string name = (shared / "target.d88").string();
            const std::string swap = (shared / "swap").string();
            const int made = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (made < 0 || close(made) != 0 || symlink(device.name().c_str(), swap.c_str()) != 0) _exit(1);
            if (write(ready[1], "s", 1) != 1) _exit(1);
            for (;;) renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        }
        close(ready[1]);
        char started = 0;
        ASSERT_EQ(read(ready[0], &started, 1), 1) << "the other user could not lay down the swap";
        close(ready[0]);
        const std::string output = shared.filename().string() + "/mylink";
        std::map<std::string, int> said;
        for (int round = 0; round < RUNS; ++round) ++said[sidefold({"in.d88", output}).out];
        EXPECT_EQ(waitpid(swapper, nullptr, WNOHANG), 0) << "the swapping stopped";
        kill(swapper, SIGKILL);
        waitpid(swapper, nullptr, 0);
        for (const auto& [line, times] : said) {
            EXPECT_EQ(line, "cannot open " + output + "\n") << times << " of " << RUNS << " runs";
        }
        EXPECT_EQ(device.contents(), disk) << "the device was written";
    }
}

// Another user watches a shared folder and opens each temporary file the
// moment it appears, while root converts a private file that is then
// refused as too large: not a byte of it is read, on file systems that
// clone the input into the temporary file and on others.
TEST_F(Output, TemporaryFileIsNeverOpenedByAnotherUser) {
    constexpr int RUNS = 100;
    int checked = 0;
    for (const std::string type : {"xfs", "btrfs"}) {
        SCOPED_TRACE(type);
        const loop_mount disk(at(type + ".img"), at(type), type);
        if (!disk.ready()) GTEST_SKIP() << disk.why;
        const fs::path base = at(type);
        fs::create_directory(base / "shared");
        fs::create_directory(base / "root");
        ASSERT_EQ(chmod((base / "shared").c_str(), 01777), 0);
        ASSERT_EQ(chmod((base / "root").c_str(), 0700), 0);
        bytes secret = sized(test_images::CAPACITY);
        secret.resize(3000000, 0x5a);
        write_file(base / "root/secret.bin", secret);
        ASSERT_EQ(chmod((base / "root/secret.bin").c_str(), 0600), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        int counts[2];
        ASSERT_EQ(pipe(counts), 0);
        const pid_t watcher = fork();
        if (watcher == 0) {
            if (setgid(UNPRIVILEGED_GROUP) != 0 || setuid(UNPRIVILEGED_USER) != 0) _exit(1);
            const int watch = inotify_init();
            const std::string shared = (base / "shared").string();
            if (watch < 0 || inotify_add_watch(watch, shared.c_str(), IN_CREATE | IN_MOVED_TO) < 0) _exit(1);
            const std::uint64_t watching = ~std::uint64_t{0};
            if (write(counts[1], &watching, sizeof watching) < 0) _exit(1);
            alignas(inotify_event) char events[4096];
            for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    const int fd = open((shared + "/" + event->name).c_str(), O_RDONLY);
                    if (fd < 0) continue;
                    // Read once the run has put into it what it will.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    std::uint64_t read_bytes = 0;
                    char chunk[65536];
                    for (ssize_t part; (part = read(fd, chunk, sizeof chunk)) > 0;) read_bytes += part;
                    close(fd);
                    if (write(counts[1], &read_bytes, sizeof read_bytes) < 0) _exit(1);
                }
            }
            _exit(0);
        }
        close(counts[1]);
        std::uint64_t watching = 0;
        ASSERT_EQ(read(counts[0], &watching, sizeof watching), static_cast<ssize_t>(sizeof watching))
            << "the other user could not watch the shared folder";
        const std::string input = type + "/root/secret.bin";
        // Each change of bits is held up a little, so that the watcher
        // would meet a file that is private only after it was made.
        limits slow;
        if (have_strace()) {
            slow.under = {"strace", "-f",
                          "-o",     "/dev/null",
                          "-e",     "trace=fchmod,fchmodat",
                          "-e",     "inject=fchmod,fchmodat:delay_enter=20000"};
        }
        for (int round = 0; round < RUNS; ++round) {
            EXPECT_EQ(sidefold({input, type + "/shared/out.d88"}, slow).out, "image too large: " + input + "\n");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(watcher, SIGKILL);
        waitpid(watcher, nullptr, 0);
        std::uint64_t total = 0;
        for (std::uint64_t part = 0; read(counts[0], &part, sizeof part) == sizeof part;) total += part;
        close(counts[0]);
        EXPECT_EQ(total, 0u) << "bytes of root's private file read by another user";
        ++checked;
    }
    EXPECT_EQ(checked, 2);
}

// When the output goes away while its clone is made (the run then finishes
// the clone as a new output), a signal during the flush leaves no
// temporary file of any kind.
TEST_F(Output, SignalAfterTheOutputWentAwayLeavesNoTemporaryFile) {
    if (!have_strace()) GTEST_SKIP() << "strace is missing (apt-get install strace)";
    if (emulated()) GTEST_SKIP() << "under an emulator the system calls seen are the emulator's own";
    const loop_mount disk(at("fs.img"), at("mnt"), "btrfs");
    if (!disk.ready()) GTEST_SKIP() << disk.why;
    write_file(at("mnt/in.d88"), sized(test_images::CAPACITY));
    write_file(at("mnt/out.d88"), OLD);
    limits held;
    held.under = {"strace", "-f",
                  "-o",     "/dev/null",
                  "-e",     "trace=ioctl,fsync",
                  "-e",     "inject=ioctl:delay_enter=100000",
                  "-e",     "inject=fsync:delay_enter=2000000"};
    const child c = start({"mnt/in.d88", "mnt/out.d88"}, held);
    const pid_t tool = traced_process(c.pid);
    EXPECT_TRUE(wait_until_in(tool, SYS_ioctl)) << "the run never reached its first ioctl";
    fs::remove(at("mnt/out.d88"));
    EXPECT_TRUE(wait_until_in(tool, SYS_fsync)) << "the run never reached its flush";
    kill(tool, SIGTERM);
    const outcome o = collect(c);
    EXPECT_NE(o.out, "converted\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(at("mnt"))) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"in.d88"}) << "a temporary file was left";
}

// An XFS that shuts down (as it does itself on a log error) between the
// rename and the flush of the folder still reports the folder flushed,
// though the new name is lost: the run must not say "converted".
TEST_F(Output, XfsShutDownBeforeTheFolderFlushIsNotConverted) {
    if (!have_strace()) GTEST_SKIP() << "strace is missing (apt-get install strace)";
    if (emulated()) GTEST_SKIP() << "under an emulator the system calls seen are the emulator's own";
    if (!run("command -v xfs_io >/dev/null")) GTEST_SKIP() << "xfs_io is missing (apt-get install xfsprogs)";
    write_file(at("in.d88"), sized(IMAGE_LENGTH));
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced output" : "new output");
        const std::string name = replaced ? "replaced" : "new";
        const loop_mount disk(at(name + ".img"), at(name), "xfs");
        if (!disk.ready()) GTEST_SKIP() << disk.why;
        const fs::path target = at(name) / "out.d88";
        if (replaced) write_file(target, OLD);
        sync();
        // The second flush is the folder's, once the name is in place.
        limits held;
        held.under = {"strace", "-f",          "-o", "/dev/null",
                      "-e",     "trace=fsync", "-e", "inject=fsync:delay_enter=500000:when=2"};
        const child c = start({"in.d88", name + "/out.d88"}, held);
        const pid_t tool = traced_process(c.pid);
        bool placed = false;
        for (int look = 0; look < 3000 && !placed; ++look) {
            placed = replaced ? read_file(target) != OLD : fs::exists(target);
            if (!placed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(placed) << "the output never took its name";
        EXPECT_TRUE(wait_until_in(tool, SYS_fsync)) << "the run never reached the folder's flush";
        ASSERT_TRUE(run("xfs_io -x -c shutdown '" + at(name).string() + "'"));
        const outcome o = finish(c);
        EXPECT_EQ(o.out, "cannot write " + name + "/out.d88\n");
        EXPECT_EQ(o.status, 1);
    }
}

// On btrfs every overwrite takes new blocks, so the blocks a file already
// holds are no room for writing it in place: with less free space than the
// image, the target is left exactly as it was, also when btrfs is reached
// through a layer (overlayfs) that does not say what lies below it.
TEST_F(InPlace, CopyOnWriteDiskWithoutRoomForTheImageIsLeftAsItWas) {
    if (!running_as_root()) GTEST_SKIP() << "only root can mount a file system";
    if (!unprivileged_user_can_run_the_tool()) GTEST_SKIP() << "the tool is out of reach";
    const bytes image = sized(test_images::CAPACITY);
    bytes old = sized(test_images::CAPACITY);
    for (std::size_t i = test_images::HEADER; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i * 7);
    for (const bool layered : {false, true}) {
        SCOPED_TRACE(layered ? "through overlayfs" : "on btrfs");
        const std::string name = layered ? "layer" : "plain";
        const loop_mount disk(at(name + ".img"), at(name), "btrfs");
        if (!disk.ready()) GTEST_SKIP() << disk.why;
        std::string where = name;
        if (layered) {
            for (const char* part : {"lower", "upper", "work"}) fs::create_directory(at(name) / part);
            fs::create_directory(at("view"));
            const std::string options = "lowerdir=" + (at(name) / "lower").string() +
                                        ",upperdir=" + (at(name) / "upper").string() +
                                        ",workdir=" + (at(name) / "work").string();
            if (mount("overlay", at("view").c_str(), "overlay", 0, options.c_str()) != 0) {
                GTEST_SKIP() << "cannot mount overlayfs: " << std::strerror(errno);
            }
            where = "view";
        }
        write_file(at("in.d88"), image);
        fs::create_directory(at(where) / "box");
        write_file(at(where) / "box/out.d88", old);
        // Fill the disk, then free about 500 KB.
        {
            std::ofstream filler(at(name) / "filler", std::ios::binary);
            const std::vector<char> chunk(1 << 16, 'f');
            while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
            }
        }
        sync();
        fs::resize_file(at(name) / "filler", fs::file_size(at(name) / "filler") - std::uintmax_t{500} * 1024);
        sync();
        hand_over(dir);
        fs::permissions(at(where) / "box", fs::perms::owner_read | fs::perms::owner_exec);
        const std::string target = where + "/box/out.d88";
        const outcome o = sidefold({"in.d88", target}, limits{RLIM_INFINITY, RLIM_INFINITY, false, true});
        fs::permissions(at(where) / "box", fs::perms::owner_all);
        EXPECT_EQ(o.out, "cannot write " + target + "\n");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(read_file(at(where) / "box/out.d88"), old) << "the old file must be left as it was";
        if (layered) umount(at("view").c_str());
    }
}

// Another user's FIFO in a shared folder, reached through a link of the
// user's own, and a second name of the user's own file put in a shared
// folder by another user: neither is written.
TEST_F(Output, PlantedFifoAndHardLinkInAStickyFolderAreRefused) {
    if (windows_build()) GTEST_SKIP() << "POSIX owners, FIFOs and links";
    if (!running_as_root()) GTEST_SKIP() << "only root can lay down another user's files";
    const bytes image = sized(5000);  // fits a pipe's buffer
    write_file(at("in.d88"), image);
    fs::create_directory(at("shared"));
    ASSERT_EQ(chmod(at("shared").c_str(), 01777), 0);
    ASSERT_EQ(mkfifo(at("shared/fifo.d88").c_str(), 0666), 0);
    ASSERT_EQ(chown(at("shared/fifo.d88").c_str(), UNPRIVILEGED_USER, UNPRIVILEGED_GROUP), 0);
    fs::create_symlink("shared/fifo.d88", at("link.d88"));
    write_file(at("mine.d88"), OLD);
    ASSERT_EQ(chmod(at("mine.d88").c_str(), 0666), 0);
    ASSERT_EQ(link(at("mine.d88").c_str(), at("shared/second.d88").c_str()), 0);
    // A reader and a writer held open, so that a write never waits.
    const int fifo = open(at("shared/fifo.d88").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    EXPECT_EQ(sidefold({"in.d88", "link.d88"}).out, "cannot open link.d88\n");
    char byte = 0;
    EXPECT_LT(read(fifo, &byte, 1), 0) << "the FIFO took the image";
    close(fifo);
    EXPECT_EQ(sidefold({"in.d88", "shared/second.d88"}).out, "cannot open shared/second.d88\n");
    EXPECT_EQ(read_file(at("mine.d88")), OLD);
    EXPECT_EQ(fs::hard_link_count(at("mine.d88")), 2u);
}

// Where the system gives open files no names (no /proc, as in a small
// chroot), a replaced file still keeps its attributes and bits, and a file
// converts in place.
TEST_F(Output, WithoutProcAReplacedFileKeepsItsAttributes) {
    if (windows_build()) GTEST_SKIP() << "Linux mounts";
    if (!running_as_root()) GTEST_SKIP() << "only root can unmount /proc for a run";
    if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "AddressSanitizer itself needs /proc";
    const bytes image = sized(IMAGE_LENGTH);
    write_file(at("in.d88"), image);
    write_file(at("t.d88"), OLD);
    ASSERT_EQ(chmod(at("t.d88").c_str(), 0640), 0);
    if (setxattr(at("t.d88").c_str(), "user.comment", "disk 1", 6, 0) != 0) {
        GTEST_SKIP() << "the scratch folder's file system takes no extended attributes";
    }
    write_file(at("p.d88"), image);
    limits no_proc;
    no_proc.without_proc = true;
    const outcome replaced = sidefold({"in.d88", "t.d88"}, no_proc);
    if (replaced.status == NO_RUN_WITHOUT_PROC) GTEST_SKIP() << "/proc cannot be unmounted for a run here";
    EXPECT_EQ(replaced.out, "converted\n");
    EXPECT_EQ(read_file(at("t.d88")), expected_output(image));
    EXPECT_EQ(fs::status(at("t.d88")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    char value[16] = {};
    EXPECT_EQ(getxattr(at("t.d88").c_str(), "user.comment", value, sizeof value), 6);
    EXPECT_EQ(std::string(value), "disk 1");
    EXPECT_EQ(sidefold({"p.d88", "p.d88"}, no_proc).out, "converted\n");
    EXPECT_EQ(read_file(at("p.d88")), expected_output(image));
}

}  // namespace

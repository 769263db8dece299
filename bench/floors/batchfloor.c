/* batchfloor: the least a durable conversion of a whole collection needs,
 * to time sidefold-all against.  Every *.d88 below SRC is converted to the
 * same path below DST (existing folders; DST the same as SRC: in place).
 * Per image: a nameless file (O_TMPFILE) in the output's folder; where the
 * file system shares blocks (XFS, btrfs) a clone of the input (FICLONE)
 * whose 688-byte header is read, converted and written back, elsewhere the
 * whole image read once and written once.  Then, by MODE:
 *   seq      per image: fsync the file, name it, fsync its folder
 *   threads  every file written first; all flushed from a pool of threads;
 *            then all named; then every folder flushed once, from the pool
 *   syncfs   every file written first; one syncfs; all named; every folder
 *            flushed once
 * A new output is named by linkat(AT_EMPTY_PATH); a replacement is linked
 * under a hidden name and renamed over the old one.  No checks, no
 * attributes, no signals: only what keeps every image old or new.
 * usage: batchfloor seq|threads|syncfs [-t threads] SRC DST
 * build: cc -O2 -pthread -o batchfloor batchfloor.c */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#define CAPACITY 1640688
#define HEADER 688
#define XFS_MAGIC 0x58465342
#define BTRFS_MAGIC 0x9123683E

struct job {
    char in[4096];   /* the input's path */
    char leaf[256];  /* its name in the output folder */
    int folder;      /* the output folder's index */
    int fd;          /* the nameless file, open until it is named */
};

static struct job *jobs;
static size_t job_count, job_room;
static int folder_fds[4096];
static size_t folder_count;
static int in_place, cloning;

static void fail(const char *what, const char *name) {
    fprintf(stderr, "batchfloor: %s %s: %s\n", what, name, strerror(errno));
    exit(1);
}

static void add_folder_images(const char *src, const char *dst) {
    DIR *dir = opendir(src);
    if (dir == NULL) fail("opendir", src);
    int out = open(dst, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out < 0) fail("open", dst);
    if (folder_count == sizeof folder_fds / sizeof *folder_fds) fail("too many folders", dst);
    const int index = (int)folder_count;
    folder_fds[folder_count++] = out;
    for (struct dirent *e; (e = readdir(dir)) != NULL;) {
        if (e->d_name[0] == '.') continue;
        char in[4096], sub[4096];
        snprintf(in, sizeof in, "%s/%s", src, e->d_name);
        snprintf(sub, sizeof sub, "%s/%s", dst, e->d_name);
        if (e->d_type == DT_DIR) {
            add_folder_images(in, sub);
            continue;
        }
        const size_t length = strlen(e->d_name);
        if (length < 4 || strcmp(e->d_name + length - 4, ".d88") != 0) continue;
        if (job_count == job_room) {
            job_room = job_room ? 2 * job_room : 256;
            jobs = realloc(jobs, job_room * sizeof *jobs);
            if (jobs == NULL) fail("realloc", in);
        }
        struct job *j = &jobs[job_count++];
        snprintf(j->in, sizeof j->in, "%s", in);
        snprintf(j->leaf, sizeof j->leaf, "%s", e->d_name);
        j->folder = index;
        j->fd = -1;
    }
    closedir(dir);
}

static void convert_header(uint8_t *h) {
    uint8_t table[164 * 4];
    memcpy(table, h + 0x20, sizeof table);
    h[0x1B] = 0x10;
    for (int c = 0; c < 82; ++c) {
        memcpy(h + 0x20 + 8 * c, table + 4 * c, 4);
        memcpy(h + 0x20 + 8 * c + 4, table + 4 * (82 + c), 4);
    }
}

/* The converted image, written into a nameless file, not yet durable. */
static void write_image(struct job *j, uint8_t *buffer) {
    int in = open(j->in, O_RDONLY | O_CLOEXEC);
    if (in < 0) fail("open", j->in);
    j->fd = openat(folder_fds[j->folder], ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0644);
    if (j->fd < 0) fail("O_TMPFILE in the folder of", j->in);
    if (cloning) {
        if (ioctl(j->fd, FICLONE, in) != 0) fail("FICLONE", j->in);
        if (pread(j->fd, buffer, HEADER, 0) != HEADER) fail("pread", j->in);
        convert_header(buffer);
        if (pwrite(j->fd, buffer, HEADER, 0) != HEADER) fail("pwrite", j->in);
    } else {
        const ssize_t got = read(in, buffer, CAPACITY);
        if (got < HEADER) fail("read", j->in);
        convert_header(buffer);
        if (write(j->fd, buffer, (size_t)got) != got) fail("write", j->in);
    }
    close(in);
}

static void give_name(struct job *j) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", j->fd);
    const int folder = folder_fds[j->folder];
    if (!in_place) {
        if (linkat(AT_FDCWD, self, folder, j->leaf, AT_SYMLINK_FOLLOW) != 0) fail("linkat", j->leaf);
    } else {
        char hidden[64];
        snprintf(hidden, sizeof hidden, ".batchfloor-%d-%zu.tmp", getpid(), (size_t)(j - jobs));
        if (linkat(AT_FDCWD, self, folder, hidden, AT_SYMLINK_FOLLOW) != 0) fail("linkat", hidden);
        if (renameat(folder, hidden, folder, j->leaf) != 0) fail("renameat", j->leaf);
    }
    close(j->fd);
    j->fd = -1;
}

/* fsync of every descriptor in a list, from a pool of threads. */
struct pool {
    const int *fds;
    size_t count;
    atomic_size_t next;
};

static void *flush_some(void *arg) {
    struct pool *p = arg;
    for (size_t i; (i = atomic_fetch_add(&p->next, 1)) < p->count;) {
        if (fsync(p->fds[i]) != 0) fail("fsync", "a file");
    }
    return NULL;
}

static void flush_all(const int *fds, size_t count, int threads) {
    struct pool p = {fds, count, 0};
    pthread_t t[256];
    if (threads > 256) threads = 256;
    for (int i = 0; i < threads; ++i) pthread_create(&t[i], NULL, flush_some, &p);
    for (int i = 0; i < threads; ++i) pthread_join(t[i], NULL);
}

int main(int argc, char **argv) {
    int threads = 64;
    if (argc >= 6 && strcmp(argv[2], "-t") == 0) threads = atoi(argv[3]);
    if (argc < 4 || threads < 1) {
        fprintf(stderr, "usage: batchfloor seq|threads|syncfs [-t threads] SRC DST\n");
        return 2;
    }
    const char *mode = argv[1], *src = argv[argc - 2], *dst = argv[argc - 1];
    char real_src[4096], real_dst[4096];
    if (realpath(src, real_src) == NULL || realpath(dst, real_dst) == NULL) fail("realpath", dst);
    in_place = strcmp(real_src, real_dst) == 0;
    struct statfs fs;
    if (statfs(dst, &fs) != 0) fail("statfs", dst);
    cloning = fs.f_type == XFS_MAGIC || fs.f_type == BTRFS_MAGIC;
    struct rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    add_folder_images(src, dst);
    uint8_t *buffer = malloc(CAPACITY);
    if (buffer == NULL) fail("malloc", "buffer");
    if (strcmp(mode, "seq") == 0) {
        for (size_t i = 0; i < job_count; ++i) {
            write_image(&jobs[i], buffer);
            if (fsync(jobs[i].fd) != 0) fail("fsync", jobs[i].in);
            give_name(&jobs[i]);
            if (fsync(folder_fds[jobs[i].folder]) != 0) fail("fsync the folder of", jobs[i].in);
        }
    } else if (strcmp(mode, "threads") == 0 || strcmp(mode, "syncfs") == 0) {
        int *fds = malloc((job_count + 1) * sizeof *fds);
        if (fds == NULL) fail("malloc", "descriptors");
        for (size_t i = 0; i < job_count; ++i) {
            write_image(&jobs[i], buffer);
            fds[i] = jobs[i].fd;
        }
        if (mode[0] == 't') {
            flush_all(fds, job_count, threads);
        } else if (syncfs(folder_fds[0]) != 0) {
            fail("syncfs", dst);
        }
        for (size_t i = 0; i < job_count; ++i) give_name(&jobs[i]);
        flush_all(folder_fds, folder_count, threads);
        free(fds);
    } else {
        fprintf(stderr, "batchfloor: no mode %s\n", mode);
        return 2;
    }
    printf("converted %zu\n", job_count);
    return 0;
}

// Turns a single-sided double-track image whose track table lists the sides
// one after the other (SEQTRK) into a double-sided image with the table
// interleaved.  Nothing but the media code and the table order changes.  A
// file that holds a set of disks (find_disks) has each disk converted in
// turn, within its own bytes.
//
// - check_disk: what the checks find in one disk, as data;
// - examine_image: what a whole file is (to convert, needing none, or
//   refused, with the line the tool would print), without printing;
// - convert_track_table: the conversion of a whole file, every disk of it,
//   printing each failed check's line; built on check_disk.
#ifndef SIDEFOLD_IMAGE_CONVERT_H
#define SIDEFOLD_IMAGE_CONVERT_H

#include <cstdio>

#include "layout.h"
#include "messages.h"

enum class conversion_result { converted, stopped };

// What the checks find in one disk.
struct disk_check {
    std::uint8_t media = 0;                           // its media code
    std::size_t table_entries = TRACK_TABLE_ENTRIES;  // fewer where the first track begins inside the table
    std::size_t side1_in_use = 0;                     // side-1 entries in use; 0 where the table is short,
                                                      // whose last entries are track data
};

// The checks are made in this order, and the line of the first that fails
// is the one printed without `force`: the media code, the table's length
// (its side-1 entries mean nothing when it is short), the side-1 entries.
disk_check check_disk(const image_buffer& image, const disk_span& disk);

enum class image_kind {
    seqtrk,      // every disk is converted without a message
    needs_none,  // every disk has another valid code (0x00, 0x10, 0x20, 0x30)
    problem,     // the tool refuses it
};

// What a whole file is.  For anything but `seqtrk`, `line` and `value` are
// the line the tool prints first (format_line(line, name, value)): its
// only line without `force`.
struct image_verdict {
    image_kind kind = image_kind::problem;
    std::size_t disks = 0;   // how many disks the file holds (0 when its size is refused)
    std::size_t disk = 0;    // the disk (from 0) whose check gives `line`
    std::uint8_t media = 0;  // the first disk's media code (media_name names it)
    message line = message::converted;
    unsigned value = 0;  // the media code, or the table's entries, that the line quotes
};

// The image's `length` bytes as the loader gives them (`more_data`: the
// file goes on past the capacity), size included.
image_verdict examine_image(const image_buffer& image, bool more_data = false);

// Builds `output` from `input`, which it never modifies: every disk of the
// file in turn.  Each failed check prints its line on `messages`; without
// `force` the first one stops the conversion, and a short table stops it
// always.  After `converted`, output.length == input.length.
conversion_result convert_track_table(const image_buffer& input, image_buffer& output, bool force,
                                      std::FILE* messages = stdout);

#endif

#include "convert.h"

#include <algorithm>
#include <cstring>

namespace {

// The table's length, told by where the first track begins: a start inside
// the table past the side-0 entries, on an entry's boundary, is where a
// shorter table ends.  Smaller values are not offsets into this image.
std::size_t table_entries(const image_buffer& image, const disk_span& disk) {
    std::uint32_t first_track = 0;
    for (std::size_t c = 0; c < CYLINDER_COUNT; ++c) {
        const std::uint32_t entry = read_track_entry(image, disk, sequential_index(c, 0));
        if (entry != 0 && (first_track == 0 || entry < first_track)) first_track = entry;
    }
    if (first_track < SHORT_TABLE_FIRST_TRACK || first_track >= HEADER_SIZE) return TRACK_TABLE_ENTRIES;
    if ((first_track - TRACK_TABLE_OFFSET) % TRACK_ENTRY_SIZE != 0) return TRACK_TABLE_ENTRIES;
    return (first_track - TRACK_TABLE_OFFSET) / TRACK_ENTRY_SIZE;
}

void print(std::FILE* messages, message which, unsigned value = 0) {
    char line[128];
    write_line(line, sizeof line, which, "", value);
    std::fputs(line, messages);
}

// Prints the lines that the disk's checks call for, in their order, and
// tells whether the conversion goes on.
bool report(const disk_check& found, bool force, std::FILE* messages) {
    if (found.media != INPUT_MEDIA_CODE) {
        print(messages, message::media_type, found.media);
        if (!force) return false;
    }
    if (found.table_entries < TRACK_TABLE_ENTRIES) {
        // Even with force: converting would write over track data.
        print(messages, message::short_table, static_cast<unsigned>(found.table_entries));
        return false;
    }
    for (std::size_t i = 0; i < found.side1_in_use; ++i) {
        print(messages, message::both_sides);
        if (!force) return false;
    }
    return true;
}

// The disk's media code and table, in the output, which already holds a
// copy of the input.  Entries are always taken from the untouched input:
// re-placing within one buffer would overwrite side-0 entries before they
// are read.
void convert_disk(const image_buffer& input, image_buffer& output, const disk_span& disk) {
    write_media_type(output, disk, OUTPUT_MEDIA_CODE);
    for (std::size_t cylinder = 0; cylinder < CYLINDER_COUNT; ++cylinder) {
        for (std::size_t side = 0; side < SIDE_COUNT; ++side) {
            move_track_entry(input, disk, sequential_index(cylinder, side), output, interleaved_index(cylinder, side));
        }
    }
}

}  // namespace

disk_check check_disk(const image_buffer& image, const disk_span& disk) {
    disk_check found;
    found.media = read_media_type(image, disk);
    found.table_entries = table_entries(image, disk);
    if (found.table_entries < TRACK_TABLE_ENTRIES) return found;
    for (std::size_t c = 0; c < CYLINDER_COUNT; ++c) {
        if (read_track_entry(image, disk, sequential_index(c, 1)) != 0) ++found.side1_in_use;
    }
    return found;
}

conversion_result convert_track_table(const image_buffer& input, image_buffer& output, bool force,
                                      std::FILE* messages) {
    output.length = std::min(input.length, IMAGE_CAPACITY);
    if (output.length > 0) std::memcpy(output.bytes.get(), input.bytes.get(), output.length);
    // Disk by disk along the chain, or the whole image as one.
    const std::size_t disks = disk_count(input);
    disk_span disk = disks == 1 ? whole_image(input) : chained_disk(input, 0);
    for (std::size_t d = 0; d < disks; ++d) {
        if (!report(check_disk(input, disk), force, messages)) return conversion_result::stopped;
        convert_disk(input, output, disk);
        disk = chained_disk(input, disk.offset + disk.length);
    }
    return conversion_result::converted;
}

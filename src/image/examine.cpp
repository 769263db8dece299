// The lists and verdicts that the commands use, kept apart from the
// conversion itself so that the page's module, which needs neither, takes
// none of their memory handling.
#include <vector>

#include "convert.h"
#include "layout.h"

// Each span's length comes from chained_disk, so the list matches what disk_count walked. A single
// disk gets the whole image even if its size field names a smaller length.
std::vector<disk_span> find_disks(const image_buffer& image) {
    const std::size_t count = disk_count(image);
    if (count == 1) return {whole_image(image)};
    std::vector<disk_span> disks;
    disks.reserve(count);
    // A count of two or more means disk_count already followed this chain to the end, so no length
    // here is 0 and `at` advances on each pass.
    for (std::size_t at = 0; disks.size() < count; at += disks.back().length) disks.push_back(chained_disk(image, at));
    return disks;
}

namespace {

// media_name also names 0x40, hence the separate test; an unnamed code such as 0x50 gives false.
bool needs_no_conversion(std::uint8_t media) {
    return media != INPUT_MEDIA_CODE && media_name(media) != nullptr;
}

// The first line a disk's checks print, if any.
bool first_failure(const disk_check& found, image_verdict& verdict) {
    // Same order as report in convert.cpp, so the verdict quotes the line printed first; `verdict`
    // stays untouched when nothing fails.
    if (found.media != INPUT_MEDIA_CODE) {
        verdict.line = message::media_type;
        verdict.value = found.media;
    } else if (found.table_entries < TRACK_TABLE_ENTRIES) {
        verdict.line = message::short_table;
        verdict.value = static_cast<unsigned>(found.table_entries);
    } else if (found.side1_in_use > 0) {
        verdict.line = message::both_sides;
    } else {
        return false;
    }
    return true;
}

}  // namespace

image_verdict examine_image(const image_buffer& image, bool more_data) {
    image_verdict verdict;
    const image_size_status size = check_image_size(image.length, more_data);
    if (size != image_size_status::fits) {
        verdict.line = size_message(size);
        return verdict;
    }
    const std::vector<disk_span> disks = find_disks(image);
    verdict.disks = disks.size();
    verdict.media = read_media_type(image, disks.front());
    bool failed = false;
    bool all_need_none = true;
    for (std::size_t d = 0; d < disks.size(); ++d) {
        const disk_check found = check_disk(image, disks[d]);
        // Runs for disks after the first failure too: codes 0x10 then 0x40 must end as `problem`,
        // not `needs_none`.
        all_need_none = all_need_none && needs_no_conversion(found.media);
        if (!failed && first_failure(found, verdict)) {
            failed = true;
            verdict.disk = d;
        }
    }
    verdict.kind = !failed ? image_kind::seqtrk : all_need_none ? image_kind::needs_none : image_kind::problem;
    return verdict;
}

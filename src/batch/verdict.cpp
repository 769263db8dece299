#include "batch/verdict.h"

#include <cstdio>
#include <memory>

#include "image/convert.h"
#include "image/messages.h"

namespace {

struct media_kind {
    std::uint8_t code;
    const char* name;
};

// The D88 media codes other than the SEQTRK one: each names a layout that
// the conversion has nothing to do for.
constexpr media_kind OTHER_MEDIA[] = {{0x00, "2D"}, {0x10, "2DD"}, {0x20, "2HD"}, {0x30, "1D"}};

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The conversion reports a failed check as a printed line: it is printed
// here into a scratch file of the thread's own and read back.
std::string stopped_line(std::FILE* lines, long from) {
    std::string line;
    std::fflush(lines);
    if (std::fseek(lines, from, SEEK_SET) != 0) return line;
    for (int c = std::fgetc(lines); c != EOF && c != '\n'; c = std::fgetc(lines)) line.push_back(static_cast<char>(c));
    std::fseek(lines, 0, SEEK_END);
    return line;
}

// A line as sidefold prints it, without its line feed.
std::string line_of(const char* text) {
    std::string line(text);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

}  // namespace

const char* media_name(std::uint8_t media) {
    for (const media_kind& kind : OTHER_MEDIA) {
        if (kind.code == media) return kind.name;
    }
    return "";
}

verdict judge_image(const image_buffer& image, image_buffer& converted) {
    verdict result;
    result.media = read_media_type(image);
    if (*media_name(result.media) != '\0') {
        result.kind = verdict_kind::needs_none;
        return result;
    }
    if (result.media != INPUT_MEDIA_CODE) {
        char line[64];
        std::snprintf(line, sizeof line, message_format(message::media_type), static_cast<unsigned>(result.media));
        result.line = line_of(line);
        return result;
    }
    thread_local const std::unique_ptr<std::FILE, file_closer> lines(std::tmpfile());
    if (!lines) {
        result.line = line_of(message_format(message::cannot_allocate));
        return result;
    }
    const long from = std::ftell(lines.get());
    if (convert_track_table(image, converted, false, lines.get()) == conversion_result::converted) {
        result.kind = verdict_kind::converts;
        return result;
    }
    result.line = stopped_line(lines.get(), from);
    return result;
}

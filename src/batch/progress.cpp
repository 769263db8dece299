/*
 * Keeps one line of counts on standard error, redrawn in place after a carriage return, with
 * width_ telling how much of it there is to cover or erase.
 */
#include "batch/progress.h"

#include <cstdio>
#include <string>

void progress_line::update(std::size_t done, std::size_t found, std::size_t problems) {
    if (!shown_) return;
    constexpr auto EVERY = std::chrono::milliseconds(100);
    const auto now = std::chrono::steady_clock::now();
    // The first draw, and the first after erase, finds width_ at 0 and does not wait.
    if (width_ > 0 && now - last_ < EVERY) return;
    last_ = now;
    char text[96];
    const int length = std::snprintf(text, sizeof text, "%zu of %zu images, %zu problems", done, found, problems);
    if (length <= 0) return;
    const std::size_t width = static_cast<std::size_t>(length);
    // Spaces cover what a longer line before left.
    const std::string cover(width_ > width ? width_ - width : 0, ' ');
    std::fprintf(stderr, "\r%s%s", text, cover.c_str());
    std::fflush(stderr);
    width_ = width;
}

void progress_line::erase() {
    if (!shown_ || width_ == 0) return;
    std::fprintf(stderr, "\r%s\r", std::string(width_, ' ').c_str());
    std::fflush(stderr);
    width_ = 0;
}

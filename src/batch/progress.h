// The progress line on a terminal: images done of those found, and the
// problems so far, redrawn at most ten times a second and erased at the end.
#ifndef SIDEFOLD_BATCH_PROGRESS_H
#define SIDEFOLD_BATCH_PROGRESS_H

#include <chrono>
#include <cstddef>

class progress_line {
public:
    explicit progress_line(bool shown) : shown_(shown) {}

    // Redraws the line, unless it was drawn less than a tenth of a second ago.
    void update(std::size_t done, std::size_t found, std::size_t problems);
    // Takes the line away, so that other output starts on a clean line.
    void erase();

private:
    bool shown_;
    std::size_t width_ = 0;  // of the line now drawn; 0 when there is none
    std::chrono::steady_clock::time_point last_{};
};

#endif

// An image buffer holding the given bytes, for the unit tests.
#ifndef SIDEFOLD_TESTS_IMAGE_BUFFER_OF_H
#define SIDEFOLD_TESTS_IMAGE_BUFFER_OF_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "image/layout.h"

inline image_buffer buffer_of(const std::vector<std::uint8_t>& bytes) {
    image_buffer image = obtain_image_buffer();
    if (!bytes.empty()) std::memcpy(image.bytes.get(), bytes.data(), bytes.size());
    image.length = bytes.size();
    return image;
}

#endif

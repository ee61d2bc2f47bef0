#pragma once

// The real photos kept in tests/data/photos (origins in tests/data/README.md).
// Qt-free, so processing tests can read them too.

#include "tavelo_shared/processing/image/png_codec.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

namespace tavelo::testing {

inline std::filesystem::path testPhotoPath(std::string_view name)
{
    return std::filesystem::path(TAVELO_TEST_DATA_DIR) / "photos" / name;
}

// nullopt when the file is missing or unreadable; the caller fails its test.
inline std::optional<EinkImage> loadTestPng(std::string_view name)
{
    std::ifstream in(testPhotoPath(name), std::ios::binary);
    if (!in)
        return std::nullopt;
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decodePng(bytes);
}

} // namespace tavelo::testing

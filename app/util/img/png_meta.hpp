// PNG chunk model (views, no copies), the colour-profile test, and PNG encoding of previews.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/util/error.hpp"
#include "app/util/img/img.hpp"

namespace img {

// One chunk: views of the bytes it was parsed from or given. The owner of those bytes keeps
// them alive while the chunk is in use. Not for concurrent use.
class PNGChunk {
public:
    PNGChunk() = default;
    // Copies keep viewing the same outside bytes but their own length and CRC fields.
    PNGChunk(const PNGChunk& other) { *this = other; }
    PNGChunk& operator=(const PNGChunk& other);

    std::string TypeName() const;
    util::Error SetType(std::span<const std::uint8_t> t);
    void SetData(std::span<const std::uint8_t> d);
    std::span<const std::uint8_t> Data() const { return data_; }
    bool IsValid() const;
    bool IsDirty() const { return dirty_; }
    std::span<const std::uint8_t> CRC();
    void RefreshCRC();
    std::vector<std::uint8_t> Bytes() const;
    std::uint32_t Length() const { return static_cast<std::uint32_t>(data_.size()) + 12; }
    std::string String() const;

private:
    friend util::Result<PNGChunk> ParsePNGChunk(std::span<const std::uint8_t> buffer);
    std::uint32_t computeCRC() const;

    std::span<const std::uint8_t> dataLength_;
    std::span<const std::uint8_t> data_;
    std::span<const std::uint8_t> crc_;
    std::span<const std::uint8_t> typ_;
    bool dirty_ = false;
    std::array<std::uint8_t, 4> ownLength_{};  // backing for dataLength_ after SetData
    std::array<std::uint8_t, 4> ownCrc_{};     // backing for crc_ after RefreshCRC
};

// Errors: "LEN ERROR" when the buffer cannot hold the chunk its length field announces.
util::Result<PNGChunk> ParsePNGChunk(std::span<const std::uint8_t> buffer);
// True when a chunk "sRGB", "gAMA" or "iCCP" is found walking from byte 8 (past IEND too, CRCs unread).
bool PNGExistColorProfile(std::span<const std::uint8_t> fileBytes);
// A complete PNG file (libpng defaults); an opaque image is written without its alpha channel.
util::Result<std::vector<std::uint8_t>> PNGImageToBytes(const Image& image);

}  // namespace img

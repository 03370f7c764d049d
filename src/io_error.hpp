// The error of the DEFLATE writer and reader. Each pipeline turns it into
// its own CodecError at its boundary (codec_error_from_io when compressing,
// io_error_to_decompress_error when decompressing).
#pragma once

#include <string>

namespace quorvanet {

// `message` is the error's display text.
struct IoError {
    std::string message;
};

}  // namespace quorvanet

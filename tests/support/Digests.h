#pragma once

#include <QByteArray>

#include "digest/md5.h"

namespace kelvane::test {

// The MD5 of bytes in memory, for expectations on what was read from a file.
inline TMd5Digest Md5Of(const QByteArray& bytes) {
    TMd5Context context;
    Md5Init(context);
    Md5Update(context, bytes.constData(), static_cast<std::uint32_t>(bytes.size()));
    TMd5Digest digest;
    Md5Final(context, digest);
    return digest;
}

}  // namespace kelvane::test

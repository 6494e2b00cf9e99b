/*
 * Sorts errno values into the few causes callers ask about, names the codes for refusals decided
 * without a failed system call, and turns a code into English text.
 */
#include "platform/base/SystemError.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <locale.h>

namespace os {

int lastError()
{
    return errno;
}

bool isNameTaken(int code)
{
    return code == EEXIST;
}

bool isNotFound(int code)
{
    return code == ENOENT;
}

bool isFolderNotEmpty(int code)
{
    // rmdir and rename may report a non-empty directory by either code, so EEXIST answers true in
    // isNameTaken as well.
    return code == ENOTEMPTY || code == EEXIST;
}

bool isNotAFolder(int code)
{
    return code == ENOTDIR;
}

int notARegularFile()
{
    return EINVAL;
}

int fileTooLarge()
{
    return EFBIG;
}

int notTheSameFile()
{
    return ESTALE;
}

std::string errorText(int code)
{
    if (code < 0)
        return "unknown error";
    // The C locale's texts, whatever LC_MESSAGES says: every diagnostic line is English.
    static const locale_t english = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (english != locale_t(0))
        return strerror_l(code, english);
    return "error " + std::to_string(code);
}

} // namespace os

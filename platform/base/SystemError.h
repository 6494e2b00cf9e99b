#pragma once

// The system's own account of a failed call, free of Qt so that the Windows build of this layer
// compiles on its own: the error code the call left (errno; GetLastError on Windows) and its text.

#include <string>

namespace os {

// The error code the calling thread's last failed system call left.
int lastError();

// The system's text for an error code, in English whatever the user's language (the diagnostic
// lines are English throughout): strerror_l in the C locale; FormatMessageW in English, or
// "error N" where the system has no English text.
std::string errorText(int code);

// True for the error of a create that found its name taken (EEXIST; ERROR_FILE_EXISTS or
// ERROR_ALREADY_EXISTS).
bool isNameTaken(int code);
// True for the error of an open that found nothing at its name (ENOENT; ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND).
bool isNotFound(int code);
// True for the error of a folder removal that found the folder holding something (ENOTEMPTY or
// EEXIST; ERROR_DIR_NOT_EMPTY).
bool isFolderNotEmpty(int code);
// True for the error of a walk or a folder removal that found a file where a folder was named
// (ENOTDIR; ERROR_DIRECTORY).
bool isNotAFolder(int code);

// The codes a check of an opened file fails with: what stands there is no regular file (EINVAL;
// ERROR_BAD_FILE_TYPE), or is another file than the one expected (ESTALE; ERROR_FILE_INVALID).
int notARegularFile();
int notTheSameFile();
// The code of a file larger than a bound allows (EFBIG; ERROR_FILE_TOO_LARGE).
int fileTooLarge();

// What a system call gave: success, or the error it failed with. Converts to true on success.
// The platform's form of a result, free of Qt: the update's code turns it into a Result with the
// context a person needs (systemProblem). Never made without saying which: a path that forgets to
// fill one in does not compile, rather than succeed.
class [[nodiscard]] Status {
public:
    Status() = delete;
    static Status ok() { return Status(0); }
    static Status failed(int code) { return Status(code == 0 ? -1 : code); }
    // The calling thread's last error, for a call that just failed.
    static Status lastFailure() { return failed(lastError()); }

    explicit operator bool() const { return m_code == 0; }
    int code() const { return m_code; }
    bool nameTaken() const { return isNameTaken(m_code); }
    bool notFound() const { return isNotFound(m_code); }
    bool notAFolder() const { return isNotAFolder(m_code); }
    // The system's words for the failure; empty on success.
    std::string text() const { return m_code == 0 ? std::string() : errorText(m_code); }

private:
    explicit Status(int code) : m_code(code) {}
    int m_code = 0;
};

} // namespace os

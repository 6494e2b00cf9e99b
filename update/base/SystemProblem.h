#pragma once

#include "platform/base/SystemError.h"
#include "update/base/Result.h"

#include <QString>

// "WHAT: the system's words", the form every failure of a system call takes in a diagnostic line.
inline QString systemProblem(const QString &what, const os::Status &status)
{
    return what + QStringLiteral(": ") + QString::fromStdString(status.text());
}

// A system call's status as a result: success, or the failure named as above.
inline Result<> resultOf(const os::Status &status, const QString &what)
{
    return status ? Result<>::success() : Result<>::failure(systemProblem(what, status));
}

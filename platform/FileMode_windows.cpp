/*
 * Touches no file: the mode reads as -1 and setting one reports success.
 */
#include "platform/FileMode.h"

int regularFileMode(const QString &)
{
    return -1;
}

bool setFileMode(const QString &, int)
{
    return true;
}

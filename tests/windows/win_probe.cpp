// Copies of this program run under the names the process tests need; it waits to be ended.
#include <windows.h>

int wmain()
{
    Sleep(60000);
    return 7;
}

// A local writer of an installation who trades names under a running pass, for the hardening
// tests; started as another user. Runs until it is ended.
//   name_swapper staged DIR TARGET   every staged name (.upd-XXXXXX.part) found in DIR or a folder
//                                    below it is exchanged, again and again, with a link to TARGET
//   name_swapper folder DIR NAME TARGET
//                                    DIR/NAME is exchanged, again and again, with a link to TARGET
//   name_swapper files DIR TARGET    every regular file in DIR is exchanged, again and again, with
//                                    a link to TARGET, or with a FIFO where TARGET is "fifo"
// Each exchange is undone by the next, so the name is a link about half of the time.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

bool isStagedName(const char *name)
{
    const size_t length = std::strlen(name);
    return length == 16 && std::strncmp(name, ".upd-", 5) == 0 &&
           std::strcmp(name + 11, ".part") == 0;
}

// Toggles name and a link to target, an even number of times, so it ends as it began.
void trade(int dir, const std::string &name, const std::string &target)
{
    const std::string link = name + ".swap";
    if (::symlinkat(target.c_str(), dir, link.c_str()) != 0)
        return;
    for (int i = 0; i < 400; ++i)
        ::renameat2(dir, name.c_str(), dir, link.c_str(), RENAME_EXCHANGE);
    ::unlinkat(dir, link.c_str(), 0);
}

void tradeStagedNames(const std::string &path, const std::string &target, int depth)
{
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return;
    std::vector<std::string> folders;
    if (DIR *listing = ::fdopendir(::dup(dir))) {
        while (const dirent *entry = ::readdir(listing)) {
            if (isStagedName(entry->d_name))
                trade(dir, entry->d_name, target);
            else if (entry->d_type == DT_DIR && entry->d_name[0] != '.')
                folders.push_back(entry->d_name);
        }
        ::closedir(listing);
    }
    ::close(dir);
    if (depth < 8) {
        for (const std::string &folder : folders)
            tradeStagedNames(path + "/" + folder, target, depth + 1);
    }
}

// Every file of the folder at once, so that each name is a link (or FIFO) half of the time.
void tradeFiles(int dir, const std::string &target)
{
    std::vector<std::string> names;
    if (DIR *listing = ::fdopendir(::dup(dir))) {
        while (const dirent *entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (entry->d_type == DT_REG && name.find(".swap") == std::string::npos)
                names.push_back(name);
        }
        ::closedir(listing);
    }
    std::vector<std::string> traded;
    for (const std::string &name : names) {
        const std::string swap = name + ".swap";
        if ((target == "fifo" ? ::mkfifoat(dir, swap.c_str(), 0600)
                              : ::symlinkat(target.c_str(), dir, swap.c_str())) == 0)
            traded.push_back(name);
    }
    for (int i = 0; i < 400; ++i) {
        for (const std::string &name : traded)
            ::renameat2(dir, name.c_str(), dir, (name + ".swap").c_str(), RENAME_EXCHANGE);
        ::usleep(100);
    }
    for (const std::string &name : traded)
        ::unlinkat(dir, (name + ".swap").c_str(), 0);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "staged") == 0) {
        for (;;)
            tradeStagedNames(argv[2], argv[3], 0);
    }
    if (argc == 5 && std::strcmp(argv[1], "folder") == 0) {
        const int dir = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return 2;
        for (;;)
            trade(dir, argv[3], argv[4]);
    }
    if (argc == 4 && std::strcmp(argv[1], "files") == 0) {
        const int dir = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return 2;
        for (;;)
            tradeFiles(dir, argv[3]);
    }
    std::fprintf(stderr, "usage: name_swapper staged DIR TARGET | folder DIR NAME TARGET | files "
                         "DIR TARGET\n");
    return 2;
}

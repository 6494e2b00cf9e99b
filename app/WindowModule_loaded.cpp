#include "app/WindowModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

Result<int> runWindowModule(int &argc, char **argv, const UpdatePlan &plan,
                            const std::function<bool()> &startWaiter)
{
    // Beside the executable, whatever the working directory and the name it was started by.
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", &self[0], self.size());
    if (length <= 0 || std::size_t(length) >= self.size())
        return Result<int>::failure(QStringLiteral("the updater cannot find its own executable"));
    self.resize(std::size_t(length));
    const std::string path = self.substr(0, self.rfind('/') + 1) + "updater-window.so";
    // Kept loaded: the toolkit's objects it makes (its plugins, its types) outlive the call.
    void *module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!module)
        return Result<int>::failure(QStringLiteral("the window cannot be loaded: ") +
                                    QString::fromLocal8Bit(::dlerror()));
    const auto entry =
        reinterpret_cast<decltype(&updaterRunWindow)>(::dlsym(module, "updaterRunWindow"));
    if (!entry)
        return Result<int>::failure(QStringLiteral("the window cannot be loaded: ") +
                                    QString::fromStdString(path) +
                                    QStringLiteral(" has no entry point"));
    return entry(argc, argv, plan, startWaiter);
}

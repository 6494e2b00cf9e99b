/*
 * Builds each fault as a closure that does nothing until it is called with a PassFixture.
 * Arguments are captured by value, so a stored fault outlives the call that made it. Three of them
 * set the server's reply for the path, the last changes the installation.
 */
#include "PassFaults.h"

#include <QDir>
#include <QFile>

FaultSetup errorStatus(const QString &path, int status)
{
    return [=](PassFixture &f) {
        TestServer::Reply reply;
        reply.status = status;
        reply.body = std::string(50000, 'x');
        f.server.serve(f.urlOf(path), reply);
    };
}

FaultSetup wrongBytes(const QString &path)
{
    return [=](PassFixture &f) { f.server.serve(f.urlOf(path), std::string(50000, 'x')); };
}

FaultSetup droppedEveryTime(const QString &path, const std::string &body, size_t after)
{
    return [=](PassFixture &f) {
        TestServer::Reply reply;
        reply.mode = TestServer::Mode::DropAfter;
        reply.body = body;
        reply.dropAfter = after;
        f.server.serve(f.urlOf(path), reply);
    };
}

FaultSetup directoryAtTarget(const QString &path)
{
    return [=](PassFixture &f) {
        // The file must go first, as mkpath() cannot make a directory where a file stands. The
        // "inside" directory keeps the target from being empty, so a plain rmdir cannot clear it.
        QFile::remove(f.localOf(path));
        QDir().mkpath(f.localOf(path) + "/inside");
    };
}

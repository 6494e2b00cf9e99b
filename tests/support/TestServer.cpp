/*
 * Runs an HTTP server inside the test process whose answers a test scripts by path. The
 * constructor binds a port, starts the listening thread and returns once the server runs.
 * Connection threads then enter handle(), which logs the request and copies the chosen reply under
 * m_mutex, but waits and answers without holding it, so a slow reply blocks neither the test nor
 * other connections. Tests may therefore change replies and read the log during a transfer.
 * m_stopping cuts the waits short so that the destructor can join the threads.
 */
#include "TestServer.h"

#include <QByteArray>

#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <stdexcept>
#include <strings.h>

namespace {

std::string gzip(const std::string &data)
{
    z_stream stream{};
    // 15 + 16: a gzip wrapper rather than zlib's own.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound covers the whole stream in the worst case, wrapper included, so one deflate
    // call with Z_FINISH needs no output loop.
    std::string out(deflateBound(&stream, uLong(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

} // namespace

// Header names ignore case but the multimap's own lookup does not, hence the scan.
bool TestServer::Request::hasHeader(const std::string &name) const
{
    for (const auto &h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return true;
    }
    return false;
}

// Returns an empty string both for a missing header and for one sent empty; hasHeader() tells them
// apart.
std::string TestServer::Request::header(const std::string &name) const
{
    for (const auto &h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    }
    return std::string();
}

namespace {

// The library's own pool has a fixed number of threads.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> task) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // A finished thread stays in the list until shutdown() joins it, because destroying a
        // joinable std::thread terminates the process.
        m_threads.emplace_back(std::move(task));
    }
    void shutdown() override
    {
        std::vector<std::thread> threads;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // The list is taken out under the lock and joined outside it, so enqueue() is never
            // blocked for as long as a connection lasts.
            threads.swap(m_threads);
        }
        for (std::thread &thread : threads)
            thread.join();
    }

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

} // namespace

TestServer::TestServer() : m_server(std::make_unique<httplib::Server>())
{
    // A thread for each connection: a pass keeps up to 16 open to a host, and with fewer threads
    // a request would wait for another connection's keep-alive to run out.
    m_server->new_task_queue = [] { return new ThreadPerConnection; };
    // One pattern catches every GET path, so handle() also logs the requests it answers with 404.
    m_server->Get(
        ".*", [this](const httplib::Request &req, httplib::Response &res) { handle(&req, &res); });
    // Binding comes before the thread starts, so port() and url() are valid as soon as the
    // constructor returns.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("cannot bind a loopback port");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer()
{
    // Set before stop(): listening ends only after the connection threads are joined, and a
    // stalled reply would otherwise hold that up until its own deadline.
    m_stopping = true;
    m_server->stop();
    m_thread.join();
}

void TestServer::serve(const std::string &path, Reply reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces the path's lasting reply only; turns still queued by serveInTurn() are used up
    // first.
    m_replies[path] = std::move(reply);
}

void TestServer::serve(const std::string &path, const std::string &body)
{
    Reply reply;
    reply.body = body;
    serve(path, std::move(reply));
}

void TestServer::serve(const std::string &path, const QByteArray &body)
{
    serve(path, body.toStdString());
}

void TestServer::serveInTurn(const std::string &path, std::vector<Reply> first, Reply then)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Both maps change under one lock, so no request can meet the new turns together with the old
    // lasting reply.
    m_turns[path] = std::move(first);
    m_replies[path] = std::move(then);
}

void TestServer::redirect(const std::string &path, const std::string &location, int status)
{
    Reply reply;
    reply.status = status;
    reply.headers["Location"] = location;
    serve(path, std::move(reply));
}

TestServer::Reply TestServer::dripping(const std::string &body, int dripMs)
{
    Reply reply;
    reply.mode = Mode::Drip;
    reply.body = body;
    reply.dripMs = dripMs;
    return reply;
}

QString TestServer::url(const std::string &path) const
{
    // The path is appended as it stands, so the caller does the percent-encoding: what serve()
    // knows as "/a b" is fetched with url("/a%20b").
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port) + QString::fromStdString(path);
}

std::vector<TestServer::Request> TestServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t TestServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

size_t TestServer::requestCount(const std::string &path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t count = 0;
    for (const Request &request : m_requests)
        count += request.path == path;
    return count;
}

void TestServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // holdUntilRequests is compared with the size of this list, so clearing it also restarts that
    // count, even for replies already waiting.
    m_requests.clear();
}

void TestServer::handle(const void *request, void *response)
{
    const auto &req = *static_cast<const httplib::Request *>(request);
    auto &res = *static_cast<httplib::Response *>(response);

    Reply reply;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Logged before a reply is chosen, so a held request counts itself towards
        // holdUntilRequests.
        Request seen{req.method, req.target, req.path, {}, std::chrono::steady_clock::now()};
        for (const auto &h : req.headers)
            seen.headers.emplace(h.first, h.second);
        m_requests.push_back(std::move(seen));
        auto turn = m_turns.find(req.path);
        const auto it = m_replies.find(req.path);
        // Turns go before the lasting reply: after serveInTurn(path, {A, B}, C) the answers are A,
        // B, C, C and so on.
        if (turn != m_turns.end() && !turn->second.empty()) {
            reply = turn->second.front();
            turn->second.erase(turn->second.begin());
            known = true;
        } else if (it != m_replies.end()) {
            reply = it->second;
            known = true;
        }
    }
    if (reply.holdUntilRequests > 0 || reply.holdUntilSet) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Both conditions must hold when both are set. The lock is taken afresh at each poll,
        // since other requests need it to be logged and so to end the wait.
        const auto enough = [&] {
            if (reply.holdUntilSet && !reply.holdUntilSet->load())
                return false;
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_requests.size() >= reply.holdUntilRequests;
        };
        while (!enough() && !m_stopping && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The reply is still sent after a wait in vain; only the counter tells the test.
        if (!enough())
            ++m_holdsTimedOut;
    }
    // Ranges are this server's to answer, row by row; the library would otherwise apply them to
    // every reply on its own.
    const_cast<httplib::Request &>(req).ranges.clear();
    if (!known) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
    }

    res.status = reply.status;
    for (const auto &h : reply.headers)
        res.set_header(h.first.c_str(), h.second);
    if (!reply.etag.empty()) {
        res.set_header("ETag", reply.etag);
        // The comparison is exact, so a list of tags or a weak form of the tag gets the full
        // reply. A match returns before Range is looked at.
        if (req.get_header_value("If-None-Match") == reply.etag) {
            res.status = 304;
            return;
        }
    }

    // A range request to a 200: from its first byte on, when If-Range allows.
    const std::string range = req.get_header_value("Range");
    if (!range.empty() && !reply.ignoreRanges && reply.status == 200 &&
        range.compare(0, 6, "bytes=") == 0) {
        const std::string ifRange = req.get_header_value("If-Range");
        const auto lastModified = reply.headers.find("Last-Modified");
        // If-Range must equal the current ETag or Last-Modified. Otherwise the client's partial
        // copy belongs to other content, and it gets the whole body with a 200.
        const bool current =
            ifRange.empty() || (!reply.etag.empty() && ifRange == reply.etag) ||
            (lastModified != reply.headers.end() && ifRange == lastModified->second);
        if (current) {
            const size_t from = std::stoull(range.substr(6));
            const size_t size = reply.body.size();
            // Also catches an empty body, for which size - 1 below would wrap around.
            if (from >= size) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            res.status = 206;
            // With a 10-byte body and "bytes=4-", this gives "bytes 4-9/10" and leaves 6 bytes to
            // send.
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(size - 1) + "/" +
                                                std::to_string(size));
            // The modes below see only the remaining part, so dropAfter counts from the start of
            // the range.
            reply.body = reply.body.substr(from);
        }
    }

    switch (reply.mode) {
    case Mode::Normal:
        m_bodyBytes += reply.body.size();
        res.set_content(reply.body, reply.contentType.c_str());
        break;
    case Mode::Gzip:
        if (req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(gzip(reply.body), reply.contentType.c_str());
        } else {
            res.set_content(reply.body, reply.contentType.c_str());
        }
        break;
    case Mode::Stall: {
        // Bounded, so a forgotten server cannot hold a test run forever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!m_stopping && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.set_content("late", "text/plain");
        break;
    }
    case Mode::DropAfter:
    case Mode::StallAfter: {
        // The provider runs after handle() has returned and reply is gone, so the lambda keeps its
        // own copy.
        const std::string body = reply.body;
        const size_t sent = std::min(reply.dropAfter, body.size());
        const int stallMs = reply.mode == Mode::StallAfter ? reply.stallMs : 0;
        res.set_content_provider(
            body.size(), reply.contentType.c_str(),
            [this, body, sent, stallMs](size_t offset, size_t, httplib::DataSink &sink) {
                // With a 1000-byte body and dropAfter 300, the first call writes 300 bytes; the
                // next comes with offset 300, waits stallMs (0 for DropAfter) and fails the
                // transfer 700 bytes short.
                if (offset < sent) {
                    sink.write(body.data() + offset, sent - offset);
                    m_bodyBytes += sent - offset;
                    return true;
                }
                const auto deadline =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs);
                while (!m_stopping && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return false; // the cut is reached: the connection closes
            });
        break;
    }
    case Mode::Chunked: {
        const std::string body = reply.body;
        res.set_chunked_content_provider(
            reply.contentType.c_str(), [this, body](size_t offset, httplib::DataSink &sink) {
                // done() writes the closing chunk; no length was announced, so nothing else marks
                // the end. A 10000-byte body goes out as 4096, 4096 and 1808.
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                const size_t chunk = std::min<size_t>(4096, body.size() - offset);
                sink.write(body.data() + offset, chunk);
                m_bodyBytes += chunk;
                return true;
            });
        break;
    }
    case Mode::Drip: {
        const std::string body = reply.body;
        const int dripMs = reply.dripMs;
        const size_t dripBytes = reply.dripBytes;
        res.set_content_provider(
            body.size(), reply.contentType.c_str(),
            [this, body, dripMs, dripBytes](size_t offset, size_t, httplib::DataSink &sink) {
                if (m_stopping)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(dripMs));
                // Keeps the last drip within the announced length: 10 bytes with dripBytes 4 go as
                // 4, 4, 2.
                const size_t bytes = std::min(dripBytes, body.size() - offset);
                sink.write(body.data() + offset, bytes);
                m_bodyBytes += bytes;
                return true;
            });
        break;
    }
    }
}

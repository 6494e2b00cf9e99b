#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

// A real HTTP server on 127.0.0.1 and a free port, on a thread of its own, for driving the
// updater's blocking transfers. Paths not configured answer 404.
class TestServer {
public:
    enum class Mode {
        Normal,
        Gzip,       // gzip the body when the request accepts it, with Content-Encoding set
        Stall,      // accept the request and never answer (until the server goes away)
        DropAfter,  // announce the full Content-Length, send dropAfter bytes, close
        StallAfter, // announce the full Content-Length, send dropAfter bytes, then nothing more
        Drip,       // send the body one byte every dripMs milliseconds
        Chunked,    // send the body in chunks without announcing its length
    };

    struct Reply {
        int status = 200;
        std::string body;
        Mode mode = Mode::Normal;
        size_t dropAfter = 0;
        int dripMs = 100;
        size_t dripBytes = 1; // sent at each drip
        // How long StallAfter sends nothing before it closes the connection.
        int stallMs = 120000;
        std::string contentType = "application/octet-stream";
        std::map<std::string, std::string> headers;
        // When set: sent as the ETag, and a request whose If-None-Match names it gets a 304.
        std::string etag;
        // A 200's body is served in part to "Range: bytes=N-" as a 206 (a range past its end
        // gets a 416), unless If-Range names neither the etag nor the Last-Modified header.
        bool ignoreRanges = false;
        // When set: the reply waits until the server has had this many requests in all (other
        // connections' included), at most 10 s; holdsTimedOut() counts those that waited in vain.
        size_t holdUntilRequests = 0;
        // When set: the reply waits until the test sets this flag, at most 10 s (counted in
        // holdsTimedOut() as well), so that the test can act while the transfer is open.
        const std::atomic<bool> *holdUntilSet = nullptr;
    };

    struct Request {
        std::string method;
        std::string target; // as on the request line, percent-encoding kept
        std::string path;   // decoded
        std::multimap<std::string, std::string> headers;
        std::chrono::steady_clock::time_point at; // when it arrived
        bool hasHeader(const std::string &name) const;
        std::string header(const std::string &name) const;
    };

    TestServer();
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // Configures the reply for a decoded path such as "/dir/a b.txt".
    void serve(const std::string &path, Reply reply);
    void serve(const std::string &path, const std::string &body);
    void serve(const std::string &path, const QByteArray &body);
    // The first requests of path get the replies of first in turn, every later one gets then.
    void serveInTurn(const std::string &path, std::vector<Reply> first, Reply then);
    void redirect(const std::string &path, const std::string &location, int status = 302);
    // A reply that sends body one byte every dripMs milliseconds.
    static Reply dripping(const std::string &body, int dripMs);

    int port() const { return m_port; }
    // "http://127.0.0.1:PORT" followed by path.
    QString url(const std::string &path = std::string()) const;

    std::vector<Request> requests() const;
    size_t requestCount() const;
    size_t requestCount(const std::string &path) const;
    void clearRequests();
    // Body bytes handed to the connections so far, over every request.
    size_t bodyBytesSent() const { return m_bodyBytes; }
    size_t holdsTimedOut() const { return m_holdsTimedOut; }

private:
    void handle(const void *request, void *response);

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::map<std::string, Reply> m_replies;
    std::map<std::string, std::vector<Reply>> m_turns;
    std::atomic<size_t> m_bodyBytes{0};
    std::atomic<size_t> m_holdsTimedOut{0};
    std::vector<Request> m_requests;
};

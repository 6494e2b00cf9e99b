#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>
#include <utility>

// What an operation that can fail gives back: its value, or the problem that stopped it, in one
// English sentence naming the file or URL and the system's own words where the system said why.
// Failed when default-made, so a path that forgets to fill it in fails rather than succeeds. A
// debug build stops at a failure made without a reason and at a failed result's value read.
template <typename T = void> class [[nodiscard]] Result {
public:
    Result() = default;
    Result(T value) : m_value(std::move(value)) {}
    static Result failure(const QString &problem)
    {
        Q_ASSERT_X(!problem.isEmpty(), "Result::failure", "a failure needs its reason");
        Result failed;
        failed.m_problem = problem;
        return failed;
    }

    explicit operator bool() const { return m_value.has_value(); }
    const T &value() const { return checked(); }
    T &value() { return checked(); }
    const T *operator->() const { return &checked(); }
    T take() { return std::move(checked()); }
    // Empty on success.
    const QString &problem() const { return m_problem; }

private:
    const T &checked() const
    {
        Q_ASSERT_X(m_value.has_value(), "Result::value", "the result is a failure");
        return *m_value;
    }
    T &checked()
    {
        Q_ASSERT_X(m_value.has_value(), "Result::value", "the result is a failure");
        return *m_value;
    }

    std::optional<T> m_value;
    QString m_problem;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    static Result success()
    {
        Result done;
        done.m_ok = true;
        return done;
    }
    static Result failure(const QString &problem)
    {
        Q_ASSERT_X(!problem.isEmpty(), "Result::failure", "a failure needs its reason");
        Result failed;
        failed.m_problem = problem;
        return failed;
    }

    explicit operator bool() const { return m_ok; }
    const QString &problem() const { return m_problem; }

private:
    bool m_ok = false;
    QString m_problem;
};

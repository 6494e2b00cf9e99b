#pragma once

#include "update/UpdateEntry.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

// A manifest's files, read like a constant map from a path as written to its entry: in UTF-16
// code-unit order of the paths, no path twice. They are held in one array, shared by copies: a
// release of 200,000 files is walked, looked up and let go without a tree node for each.
class ManifestEntries {
public:
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = UpdateEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = const UpdateEntry *;
        using reference = const UpdateEntry &;

        const_iterator() = default;
        explicit const_iterator(const UpdateEntry *at) : m_at(at) {}

        const QString &key() const { return m_at->path; }
        const UpdateEntry &value() const { return *m_at; }
        reference operator*() const { return *m_at; }
        pointer operator->() const { return m_at; }
        const_iterator &operator++()
        {
            ++m_at;
            return *this;
        }
        const_iterator operator++(int) { return const_iterator(m_at++); }
        const_iterator &operator--()
        {
            --m_at;
            return *this;
        }
        const_iterator &operator+=(difference_type n)
        {
            m_at += n;
            return *this;
        }
        const_iterator operator+(difference_type n) const { return const_iterator(m_at + n); }
        const_iterator operator-(difference_type n) const { return const_iterator(m_at - n); }
        difference_type operator-(const_iterator o) const { return m_at - o.m_at; }
        reference operator[](difference_type n) const { return m_at[n]; }
        bool operator==(const_iterator o) const { return m_at == o.m_at; }
        bool operator!=(const_iterator o) const { return m_at != o.m_at; }
        bool operator<(const_iterator o) const { return m_at < o.m_at; }

    private:
        const UpdateEntry *m_at = nullptr;
    };

    ManifestEntries() = default;
    // From entries already in path order with no path twice.
    explicit ManifestEntries(std::vector<UpdateEntry> sorted);

    int size() const { return m_entries ? int(m_entries->size()) : 0; }
    bool isEmpty() const { return size() == 0; }
    const_iterator cbegin() const
    {
        return const_iterator(m_entries ? m_entries->data() : nullptr);
    }
    const_iterator cend() const { return cbegin() + size(); }
    const_iterator begin() const { return cbegin(); }
    const_iterator end() const { return cend(); }

    // The entry at path as written, cend() when none.
    const_iterator constFind(const QString &path) const;
    bool contains(const QString &path) const { return constFind(path) != cend(); }
    // The entry at path, a default one when none.
    UpdateEntry value(const QString &path) const;
    QStringList keys() const;

private:
    std::shared_ptr<const std::vector<UpdateEntry>> m_entries;
};

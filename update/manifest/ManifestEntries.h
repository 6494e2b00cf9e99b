#pragma once

#include "update/UpdateEntry.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

// A manifest's files, read like a constant map from a path as written to its entry: in UTF-16
// code-unit order of the paths, no path twice. They are held in one array in the order they were
// read, shared by copies, and visited through a list of places in path order: a release of
// 200,000 files is walked, looked up and let go without a tree node for each, and put in order
// without moving a single entry.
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
        const_iterator(const UpdateEntry *entries, const quint32 *place)
            : m_entries(entries), m_place(place)
        {}

        const QString &key() const { return value().path; }
        const UpdateEntry &value() const { return m_entries[*m_place]; }
        reference operator*() const { return value(); }
        pointer operator->() const { return &value(); }
        const_iterator &operator++()
        {
            ++m_place;
            return *this;
        }
        const_iterator operator++(int) { return const_iterator(m_entries, m_place++); }
        const_iterator &operator--()
        {
            --m_place;
            return *this;
        }
        const_iterator &operator+=(difference_type n)
        {
            m_place += n;
            return *this;
        }
        const_iterator operator+(difference_type n) const
        {
            return const_iterator(m_entries, m_place + n);
        }
        const_iterator operator-(difference_type n) const
        {
            return const_iterator(m_entries, m_place - n);
        }
        difference_type operator-(const_iterator o) const { return m_place - o.m_place; }
        reference operator[](difference_type n) const { return m_entries[m_place[n]]; }
        bool operator==(const_iterator o) const { return m_place == o.m_place; }
        bool operator!=(const_iterator o) const { return m_place != o.m_place; }
        bool operator<(const_iterator o) const { return m_place < o.m_place; }

    private:
        const UpdateEntry *m_entries = nullptr;
        const quint32 *m_place = nullptr;
    };

    ManifestEntries() = default;
    // order: the places in entries of the files, in path order with no path twice; an entry
    // whose place is not in it (one a later entry replaced) is never seen.
    ManifestEntries(std::vector<UpdateEntry> entries, std::vector<quint32> order);

    int size() const { return m_held ? int(m_held->order.size()) : 0; }
    bool isEmpty() const { return size() == 0; }
    const_iterator cbegin() const
    {
        return m_held ? const_iterator(m_held->entries.data(), m_held->order.data())
                      : const_iterator();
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
    struct Held {
        std::vector<UpdateEntry> entries;
        std::vector<quint32> order;
    };
    std::shared_ptr<const Held> m_held;
};

/*
 * Presents an update plan as a flat, read-only list whose text is worked out row by row on demand.
 * The number of lines is fixed at construction, since the plan's vectors never change afterwards.
 * Both data and text get a row's words from line, which asks fileAt whether the row is a file or a
 * heading.
 */
#include "ui/PlanLines.h"

#include <algorithm>

namespace {

const char filesHeading[] = "====需要跟新的文件====";
const char removalsHeading[] = "====需要删除的文件====";

} // namespace

// With 3 files and 2 removals there are 7 lines: heading 0, files 1 to 3, heading 4, removals 5
// and 6. Without removals the second heading goes too.
PlanLines::PlanLines(const UpdatePlan &plan, QObject *parent)
    : QAbstractListModel(parent), m_files(plan.files), m_removals(plan.removals),
      m_lines(1 + m_files.size() + (m_removals.isEmpty() ? 0 : 1 + m_removals.size()))
{}

int PlanLines::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_lines;
}

QModelIndex PlanLines::index(int row, int column, const QModelIndex &parent) const
{
    return row >= 0 && row < m_lines && column == 0 && !parent.isValid() ? createIndex(row, 0)
                                                                         : QModelIndex();
}

const PlannedFile *PlanLines::fileAt(int row) const
{
    if (row == 0)
        return nullptr;
    if (row <= m_files.size())
        return &m_files.at(row - 1);
    // Skips the first heading and the files, so 0 now means the removals heading: with 3 files,
    // row 5 becomes 1, the first removal.
    row -= 1 + m_files.size();
    return row == 0 ? nullptr : &m_removals.at(row - 1);
}

QString PlanLines::line(int row) const
{
    if (const PlannedFile *file = fileAt(row))
        return file->entry.path;
    return QString::fromUtf8(row == 0 ? filesHeading : removalsHeading);
}

QVariant PlanLines::data(const QModelIndex &index, int role) const
{
    // fileAt does no range check, so an invalid or out-of-range index has to stop here.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
        return line(index.row());
    case Qt::ToolTipRole: {
        const PlannedFile *file = fileAt(index.row());
        return file ? QVariant(file->entry.path) : QVariant();
    }
    case Qt::TextAlignmentRole:
        return int(Qt::AlignCenter);
    default:
        return QVariant();
    }
}

Qt::ItemFlags PlanLines::flags(const QModelIndex &index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

QString PlanLines::text(const QModelIndexList &rows) const
{
    QList<int> numbers;
    numbers.reserve(rows.size());
    for (const QModelIndex &index : rows)
        numbers.append(index.row());
    std::sort(numbers.begin(), numbers.end());
    QStringList lines;
    lines.reserve(numbers.size());
    for (int row : qAsConst(numbers))
        lines.append(line(row));
    return lines.join(QLatin1Char('\n'));
}

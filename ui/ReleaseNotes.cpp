#include "ui/ReleaseNotes.h"

#include <QDesktopServices>
#include <QTextDocument>

namespace {

// A document that loads no resource at all. The notes come from the server: an image named in
// them must not make the updater read a local file (the base document falls back to reading one)
// or fetch a URL.
class ClosedDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int, const QUrl &) override { return QVariant(); }
};

} // namespace

ReleaseNotes::ReleaseNotes(const QString &notes, bool markdown, QWidget *parent)
    : QTextBrowser(parent)
{
    setObjectName(QStringLiteral("ReleaseNotes"));
    setOpenLinks(false);
    setOpenExternalLinks(false);
    auto *document = new ClosedDocument(this);
    if (markdown)
        document->setMarkdown(notes,
                              QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                              QTextDocument::MarkdownNoHTML));
    else
        document->setPlainText(notes);
    setDocument(document);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl &url) {
        if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
            QDesktopServices::openUrl(url);
    });
}

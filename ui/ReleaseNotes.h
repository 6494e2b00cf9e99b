#pragma once

#include <QTextBrowser>

// The release's notes as the question shows them: plain text, or Markdown without HTML. Nothing
// the notes name is read: no image, local or remote, is loaded and no style sheet; a link is
// followed only when the person clicks it, and only an http or https one, in the system's browser.
class ReleaseNotes : public QTextBrowser {
    Q_OBJECT

public:
    ReleaseNotes(const QString &notes, bool markdown, QWidget *parent);
};

// window-layout: prints where each button of the update window sits ("NAME X Y", the centre in
// window coordinates, page by page), laid out by the window's own code and fonts, so that scripts
// driving the real window under Xvfb click the buttons and not guessed coordinates.
//   window-layout [LISTED_PATH...]
#include "ui/MainWindow.h"

#include <QApplication>
#include <QPushButton>
#include <QStackedWidget>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    UpdateList list;
    for (const QString &path : application.arguments().mid(1))
        list.append(UpdateEntry(path));
    MainWindow window(list, QString(), QString(), QString(), QString());
    window.show();
    auto *pages = window.findChild<QStackedWidget *>();
    for (int page = 0; page < pages->count(); ++page) {
        pages->setCurrentIndex(page);
        QApplication::processEvents();
        for (QPushButton *button : pages->widget(page)->findChildren<QPushButton *>()) {
            const QPoint centre = button->mapTo(&window, button->rect().center());
            std::printf("%s %d %d\n", qPrintable(button->objectName()), centre.x(), centre.y());
        }
    }
    return 0;
}

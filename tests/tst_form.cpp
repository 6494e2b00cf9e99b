/*
 * Builds the form from Ui_MainWindow on a plain QWidget and compares the resulting object tree
 * with expected values written out by hand. Before each test function or data row, init() makes a
 * fresh host window and form, so the tests share no widget state and can run in any order. Layout
 * contents are flattened to strings by describe() and items(), so a whole row of widgets and
 * spacers is compared at once. Translation is checked on a separate form, built while a marking
 * translator is installed.
 */
#include "ui_MainWindow.h"

#include <QTest>

#include <QTranslator>
#include <memory>

namespace {

// The result is compared with the form's style sheet character for character, so the tabs, blank
// lines and CSS comments belong to the expected value. %1 is the panel's object name and %2 the
// normal button colour: panelStyle("AskWidget", "#36b0ff") starts with "#AskWidget{" and gives
// QPushButton the background #36b0ff. The two-argument arg() fills both places in one pass.
QString panelStyle(const char *selector, const char *buttonColour)
{
    return QString::fromUtf8(
               "#%1{\nbackground:#010203;\nborder:0px;\nborder-radius:20px;}\n\n#ProgressCtrl{\n"
               "    border:2px solid #c0c0c0;\n    border-radius: 10px;\n"
               "    background-color: #d0d0d0;\n    text-align: center;\n"
               "    color: white;              /* 白色字体 */\n    font-weight: bold;\n}\n\n"
               "#ProgressCtrl::chunk{\n    background-color: #409eff; /* 蓝色进度条 */\n"
               "    border-radius: 10px;        /* 内部块圆角，略小于外框 */\n}\n\nQPushButton{\n"
               "    border:none;\n    background-color: %2;\n    border-radius: 5px;\n"
               "    color: white;              /* 白色字体 */\n\tfont: 75 12pt \"黑体\";\n"
               "min-width:100px;\nmin-height:30px;\n}\nQPushButton:hover{\n"
               "    background-color: #26a0fc;\n}\nQPushButton:disabled {\n"
               "    background-color: #000000;\n    color: #000000;\t\n}\n\n#InfoLabel{\n"
               "    color: white;              /* 白色字体 */\n\tfont: 75 12pt \"黑体\";\n\n}")
        .arg(QLatin1String(selector), QLatin1String(buttonColour));
}

// Describes a layout item: a widget or layout by object name, a spacer by its geometry.
QString describe(QLayoutItem *item)
{
    // QLayoutItem returns null from the accessors that don't fit its kind, so the first non-null
    // answer decides what the item is.
    if (QWidget *w = item->widget())
        return w->objectName();
    if (QLayout *l = item->layout())
        return l->objectName();
    if (QSpacerItem *s = item->spacerItem()) {
        // Policies are printed as their enum numbers, horizontal first. A 20x46 spacer with
        // Minimum across and Expanding down becomes "spacer 20x46 1/7".
        const QSizePolicy p = s->sizePolicy();
        return QStringLiteral("spacer %1x%2 %3/%4")
            .arg(s->sizeHint().width())
            .arg(s->sizeHint().height())
            .arg(int(p.horizontalPolicy()))
            .arg(int(p.verticalPolicy()));
    }
    // Matches no expected entry, so an item of an unknown kind fails the comparison instead of
    // being skipped.
    return QStringLiteral("?");
}

// Lists one level, in index order. A nested layout appears as its name alone, so its own contents
// need a separate row in layouts().
QStringList items(QLayout *layout)
{
    QStringList out;
    for (int i = 0; i < layout->count(); ++i)
        out << describe(layout->itemAt(i));
    return out;
}

// Takes a QBoxLayout because stretch by item index exists there and not in QLayout. The positions
// line up with those from items().
QList<int> stretches(QBoxLayout *layout)
{
    QList<int> out;
    for (int i = 0; i < layout->count(); ++i)
        out << layout->stretch(i);
    return out;
}

// Marks every lookup, so a test sees which texts went through translate and with what context.
class MarkingTranslator : public QTranslator {
public:
    // One entry per recorded lookup, duplicates kept, so its size is the number of texts looked
    // up.
    QStringList contexts;
    QString translate(const char *context, const char *source, const char *disambiguation,
                      int n) const override
    {
        // Qt's own lookups (QGuiApplication's layout direction) are not the form's.
        if (qstrncmp(context, "Q", 1) != 0)
            const_cast<MarkingTranslator *>(this)->contexts << QString::fromUtf8(context);
        // A null string means "no translation" to Qt, which then uses the source text. A form text
        // looked up with a disambiguation or a plural count would therefore lack the "T:" mark and
        // fail the comparisons made on it.
        if (disambiguation || n != -1)
            return QString();
        return QStringLiteral("T:") + QString::fromUtf8(source);
    }
    // A QTranslator with no file loaded reports itself empty, and installTranslator() returns
    // false for an empty one.
    bool isEmpty() const override { return false; }
};

// Both values are used on either side of the slash, for the horizontal as well as the vertical
// policy, and must be formatted as describe() does it.
const QString hExp = QString::number(int(QSizePolicy::Expanding));
const QString hMin = QString::number(int(QSizePolicy::Minimum));

} // namespace

class FormTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and again for every data row, so each row of
    // objects() gets its own form.
    void init()
    {
        // The old pointers refer to widgets owned by the previous host, which the reset below
        // deletes.
        ui = Ui_MainWindow();
        host.reset(new QWidget);
        ui.setupUi(host.get());
    }

    // Each row gives the name of a form member, its exact class and the object name of its QObject
    // parent.
    void objects_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("parent");
        // clang-format off
        QTest::newRow("gridLayout_3") << "gridLayout_3" << "QGridLayout" << "MainWindow";
        QTest::newRow("stackedWidget") << "stackedWidget" << "QStackedWidget" << "MainWindow";
        QTest::newRow("page") << "page" << "QWidget" << "stackedWidget";
        QTest::newRow("gridLayout_2") << "gridLayout_2" << "QGridLayout" << "page";
        QTest::newRow("AskWidget") << "AskWidget" << "QWidget" << "page";
        QTest::newRow("verticalLayout_3") << "verticalLayout_3" << "QVBoxLayout" << "AskWidget";
        // A layout does not own the widgets placed in it: they become children of the widget the
        // layout is installed on, hence AskWidget and not verticalLayout_3.
        QTest::newRow("label") << "label" << "QLabel" << "AskWidget";
        // Despite its name this is a list view, so code using it works with a model, not with
        // text.
        QTest::newRow("textEdit") << "textEdit" << "QListView" << "AskWidget";
        // A nested layout, unlike a widget, is a child of the layout that holds it.
        QTest::newRow("horizontalLayout_3") << "horizontalLayout_3" << "QHBoxLayout" << "verticalLayout_3";
        // Sits in horizontalLayout_3, but that layout is on no widget of its own, so the parent is
        // the widget further up, AskWidget.
        QTest::newRow("ButNotAsk") << "ButNotAsk" << "QCheckBox" << "AskWidget";
        QTest::newRow("ButBudata") << "ButBudata" << "QPushButton" << "AskWidget";
        QTest::newRow("ButClose") << "ButClose" << "QPushButton" << "AskWidget";
        QTest::newRow("page_2") << "page_2" << "QWidget" << "stackedWidget";
        QTest::newRow("gridLayout") << "gridLayout" << "QGridLayout" << "page_2";
        QTest::newRow("CentWidget") << "CentWidget" << "QWidget" << "page_2";
        QTest::newRow("verticalLayout") << "verticalLayout" << "QVBoxLayout" << "CentWidget";
        QTest::newRow("InfoLabel") << "InfoLabel" << "QLabel" << "CentWidget";
        QTest::newRow("horizontalLayout") << "horizontalLayout" << "QHBoxLayout" << "verticalLayout";
        QTest::newRow("ButSucceed") << "ButSucceed" << "QPushButton" << "CentWidget";
        QTest::newRow("ButExit") << "ButExit" << "QPushButton" << "CentWidget";
        // clang-format on
    }

    void objects()
    {
        QFETCH(QString, member);
        QFETCH(QString, className);
        QFETCH(QString, parent);
        // Ties each C++ member to its name as a string. A member added to objects_data() must be
        // added here too, or its lookup yields null and the row fails.
        const QMap<QString, QObject *> members{{"gridLayout_3", ui.gridLayout_3},
                                               {"stackedWidget", ui.stackedWidget},
                                               {"page", ui.page},
                                               {"gridLayout_2", ui.gridLayout_2},
                                               {"AskWidget", ui.AskWidget},
                                               {"verticalLayout_3", ui.verticalLayout_3},
                                               {"label", ui.label},
                                               {"textEdit", ui.textEdit},
                                               {"horizontalLayout_3", ui.horizontalLayout_3},
                                               {"ButNotAsk", ui.ButNotAsk},
                                               {"ButBudata", ui.ButBudata},
                                               {"ButClose", ui.ButClose},
                                               {"page_2", ui.page_2},
                                               {"gridLayout", ui.gridLayout},
                                               {"CentWidget", ui.CentWidget},
                                               {"verticalLayout", ui.verticalLayout},
                                               {"InfoLabel", ui.InfoLabel},
                                               {"horizontalLayout", ui.horizontalLayout},
                                               {"ButSucceed", ui.ButSucceed},
                                               {"ButExit", ui.ButExit}};
        QObject *object = members.value(member);
        QVERIFY(object);
        QCOMPARE(object->objectName(), member);
        // className() gives the dynamic type, so even a subclass of the expected class fails.
        QCOMPARE(QString::fromLatin1(object->metaObject()->className()), className);
        QCOMPARE(object->parent()->objectName(), parent);
    }

    void windowItself()
    {
        QCOMPARE(host->objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(host->size(), QSize(721, 401));
        QCOMPARE(host->windowTitle(), QStringLiteral("MainWindow"));
        QCOMPARE(host->layout(), ui.gridLayout_3);
        QVERIFY(host->styleSheet().isEmpty());

        // A window that already has an object name must keep it: setupUi() may name only an
        // unnamed one, as the host above shows.
        QWidget named;
        named.setObjectName("KeptName");
        Ui_MainWindow other;
        other.setupUi(&named);
        QCOMPARE(named.objectName(), QStringLiteral("KeptName"));
    }

    void layouts()
    {
        const QString sp = QStringLiteral("spacer ");
        struct Row {
            QLayout *layout;
            // Null marks a layout nested in another one, which is checked by its parent instead of
            // by a widget.
            QWidget *installedOn;
            QStringList items;
        };
        const QList<Row> rows{
            {ui.gridLayout_3, host.get(), {"stackedWidget"}},
            {ui.gridLayout_2, ui.page, {"AskWidget"}},
            {ui.verticalLayout_3,
             ui.AskWidget,
             {sp + "20x46 " + hMin + "/" + hExp, "label", "textEdit", "horizontalLayout_3"}},
            {ui.horizontalLayout_3,
             nullptr,
             {sp + "40x20 " + hExp + "/" + hMin, "ButNotAsk", "ButBudata", "ButClose",
              sp + "40x20 " + hExp + "/" + hMin}},
            {ui.gridLayout, ui.page_2, {"CentWidget"}},
            {ui.verticalLayout,
             ui.CentWidget,
             {sp + "20x40 " + hMin + "/" + hExp, "InfoLabel", sp + "20x40 " + hMin + "/" + hExp,
              "horizontalLayout"}},
            {ui.horizontalLayout,
             nullptr,
             {sp + "40x20 " + hExp + "/" + hMin, "ButSucceed", "ButExit",
              sp + "40x20 " + hExp + "/" + hMin}},
        };
        for (const Row &row : rows) {
            QCOMPARE(items(row.layout), row.items);
            // For a grid, spacing() returns a value only when the horizontal and vertical spacings
            // agree, and -1 otherwise.
            QCOMPARE(row.layout->spacing(), 6);
            if (row.installedOn) {
                QCOMPARE(row.layout->parentWidget(), row.installedOn);
                QCOMPARE(row.installedOn->layout(), row.layout);
                QCOMPARE(row.layout->contentsMargins(), QMargins(11, 11, 11, 11));
            } else {
                // Nested: owned by the layout that holds it, installed on no widget of its own.
                QVERIFY(qobject_cast<QLayout *>(row.layout->parent()));
            }
            // Alignment 0 lets an item fill its cell; any other value would hold it to one side or
            // the centre.
            for (int i = 0; i < row.layout->count(); ++i)
                QCOMPARE(int(row.layout->itemAt(i)->alignment()), 0);
        }
        QCOMPARE(ui.gridLayout_3->horizontalSpacing(), 6);
        QCOMPARE(ui.gridLayout_3->verticalSpacing(), 6);
        // Index 2 is textEdit, so the list view has the one non-zero stretch and takes the spare
        // height ahead of its neighbours.
        QCOMPARE(stretches(ui.verticalLayout_3), (QList<int>{0, 0, 6, 0}));
        QCOMPARE(stretches(ui.verticalLayout), (QList<int>{0, 0, 0, 0}));
        QCOMPARE(stretches(ui.horizontalLayout_3), (QList<int>{0, 0, 0, 0, 0}));
        // Spacers are not QObjects and have no object name, so they can't appear in objects();
        // their members are checked by identity with the item at a known position.
        QCOMPARE(ui.verticalSpacer, ui.verticalLayout_3->itemAt(0)->spacerItem());
        QCOMPARE(ui.horizontalSpacer_4, ui.horizontalLayout->itemAt(3)->spacerItem());
    }

    void pages()
    {
        QCOMPARE(ui.stackedWidget->count(), 2);
        QCOMPARE(ui.stackedWidget->widget(0), ui.page);
        QCOMPARE(ui.stackedWidget->widget(1), ui.page_2);
        // Index 0 is the page with the question, so that is what a newly built form shows.
        QCOMPARE(ui.stackedWidget->currentIndex(), 0);
    }

    void styles()
    {
        // The two panels share one style text and differ in the selector and the button colour.
        QCOMPARE(ui.AskWidget->styleSheet(), panelStyle("AskWidget", "#36b0ff"));
        QCOMPARE(ui.CentWidget->styleSheet(), panelStyle("CentWidget", "#d0d0d0"));
        QCOMPARE(ui.label->styleSheet(),
                 QStringLiteral("color: rgb(255, 255, 255);\nfont: 87 20pt \"Arial Black\";"));
        QCOMPARE(ui.textEdit->styleSheet(),
                 QStringLiteral("background-color: rgba(0, 0, 0, 0);\nfont: 75 12pt \"Arial\";\n"
                                "border:none;\ncolor: rgb(255, 255, 255);"));
        QCOMPARE(ui.ButNotAsk->styleSheet(),
                 QStringLiteral("font: 87 10pt \"Arial Black\";\ncolor:rgb(255, 255, 255);"));
        // styleSheet() returns a widget's own sheet, not what it inherits. These must stay empty,
        // so that the buttons and InfoLabel take their look from the panel around them. The casts
        // give the list a single element type.
        for (QWidget *w :
             {static_cast<QWidget *>(ui.stackedWidget), ui.page, ui.page_2,
              static_cast<QWidget *>(ui.ButBudata), static_cast<QWidget *>(ui.InfoLabel)})
            QVERIFY(w->styleSheet().isEmpty());
    }

    void textsAndStates()
    {
        QCOMPARE(ui.label->text(), QString::fromUtf8("发现了新的版本是否更新软件?"));
        QCOMPARE(ui.ButNotAsk->text(), QString::fromUtf8("不在询问"));
        QCOMPARE(ui.ButBudata->text(), QString::fromUtf8("确定"));
        QCOMPARE(ui.ButClose->text(), QString::fromUtf8("取消"));
        QCOMPARE(ui.ButSucceed->text(), QString::fromUtf8("完成"));
        QCOMPARE(ui.ButExit->text(), QString::fromUtf8("退出"));
        // isNull() is stricter than isEmpty(): an empty but non-null text would fail here.
        QVERIFY(ui.InfoLabel->text().isNull());
        // The form supplies no model; the list stays blank until the code using it sets one.
        QVERIFY(!ui.textEdit->model());

        QCOMPARE(ui.label->alignment(), Qt::AlignCenter);
        QCOMPARE(ui.InfoLabel->alignment(), Qt::AlignCenter);
        QVERIFY(!ui.label->wordWrap());
        QCOMPARE(ui.InfoLabel->minimumSize(), QSize(0, 30));
        QCOMPARE(ui.ButSucceed->minimumSize(), QSize(100, 30));
        QCOMPARE(ui.ButExit->minimumSize(), QSize(0, 0));
        // Both buttons of the second page start disabled, so the code using the form has to enable
        // them before they can be clicked.
        QVERIFY(!ui.ButSucceed->isEnabled());
        QVERIFY(!ui.ButExit->isEnabled());
        QVERIFY(ui.ButBudata->isEnabled());
        QVERIFY(!ui.ButNotAsk->isChecked());
        // The form never hides a button itself; only the page shown decides.
        QVERIFY(!ui.ButSucceed->isHidden());
        // isHidden() is asked because isVisible() is false for every child of a window that has
        // not been shown.
        QVERIFY(!ui.ButExit->isHidden());
    }

    void everyTextIsLookedUpInTheMainWindowContext()
    {
        MarkingTranslator translator;
        // Must come before setupUi(), which looks the texts up while it runs. A new form is needed
        // because init() built the shared one without the translator.
        QCoreApplication::installTranslator(&translator);
        QWidget w;
        Ui_MainWindow marked;
        marked.setupUi(&w);
        // The texts already set keep their "T:" mark, since a plain QWidget does not look them up
        // again when the language changes.
        QCoreApplication::removeTranslator(&translator);

        QCOMPARE(w.windowTitle(), QStringLiteral("T:MainWindow"));
        QCOMPARE(marked.label->text(), QString::fromUtf8("T:发现了新的版本是否更新软件?"));
        QCOMPARE(marked.ButExit->text(), QString::fromUtf8("T:退出"));
        QVERIFY(marked.InfoLabel->text().isNull()); // set directly, no lookup
        // Without this, the loop below would pass on an empty list.
        QVERIFY(!translator.contexts.isEmpty());
        for (const QString &context : translator.contexts)
            QCOMPARE(context, QStringLiteral("MainWindow"));
        // The window title plus six texts: label, ButNotAsk, ButBudata, ButClose, ButSucceed and
        // ButExit. A text added to the form raises this number.
        QCOMPARE(translator.contexts.size(), 7);
    }

private:
    // Holds plain pointers into the tree owned by host, valid until host is reset or destroyed.
    Ui_MainWindow ui;
    std::unique_ptr<QWidget> host;
};

// Creates a QApplication, which must exist before any QWidget is constructed.
QTEST_MAIN(FormTest)
#include "tst_form.moc"

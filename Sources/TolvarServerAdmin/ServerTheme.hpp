#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <QWidget>

class QAbstractButton;
class QApplication;
class QLabel;
class QVBoxLayout;

namespace tolvar {

// The named colours and fonts of the window. Sizes are logical pixels; fonts by pixel size.
// Main thread.
struct ServerTheme {
    static QColor background();
    static QColor sidebar();
    static QColor surface();
    static QColor raised();
    static QColor hover();
    static QColor border();
    static QColor textPrimary();
    static QColor textSecondary();
    static QColor textTertiary();
    static QColor accent();
    static QColor success();
    static QColor warning();
    static QColor buttonText();

    static QFont display();
    static QFont pageTitle();
    static QFont groupTitle();
    static QFont eyebrow();
    static QFont metric();
    static QFont body();
    // The system font of a pixel size and weight; monospaced on request.
    static QFont system(int pixelSize, QFont::Weight weight = QFont::Normal, bool monospaced = false);

    // Fusion with the dark palette.
    static void apply(QApplication& application);
    // The platform's destructive role: red text on a standard button.
    static QColor destructive();
    static void styleDestructive(QAbstractButton* button);
    // "color: ...; font...": a label's colour as a style sheet fragment.
    static QString colorStyle(const QColor& color);

    // Our own drawings of the symbols the pages name ("music.note", "folder.fill", ...).
    static QPixmap symbol(const QString& name, const QColor& color, int size);
};

// The square brand tile.
// Main thread.
class ServerBrandMark final : public QWidget {
public:
    explicit ServerBrandMark(double size, QWidget* parent = nullptr);
    double cornerRadius() const { return 0.23 * size_; }
    double iconInset() const { return 0.06 * size_; }
    double symbolPointSize() const { return 0.38 * size_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double size_;
};

// The primary and secondary buttons, drawn by the theme.
// Main thread.
class TolvarButton final : public QPushButton {
public:
    enum class Style { primary, secondary };
    TolvarButton(const QString& title, Style style, QWidget* parent = nullptr);
    Style buttonStyle() const noexcept { return style_; }
    QColor currentTextColor() const;
    QColor currentBackground() const;
    double currentOpacity() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Style style_;
};

// A titled box on the surface colour.
// Main thread.
class TolvarGroupBox final : public QFrame {
public:
    explicit TolvarGroupBox(const QString& title, QWidget* parent = nullptr);
    QVBoxLayout* content() const noexcept { return content_; }
    void setTitle(const QString& title);
    QString title() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* title_;
    QVBoxLayout* content_;
};

// A rounded card on the surface colour with a border line.
// Main thread.
class TolvarCard final : public QFrame {
public:
    explicit TolvarCard(int radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int radius_;
};

// A text label of a font and colour.
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);

} // namespace tolvar

// The report-a-problem window: the description, the diagnostics switch, the info line of a build
// that cannot send, the outcome line, and Preview…, Copy and Save Report…. The preview is a
// window-modal sheet of the whole report.
#pragma once

#include <QWidget>

class OrvReportProblemModel;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

class OrvReportProblemWindow : public QWidget {
    Q_OBJECT
public:
    explicit OrvReportProblemWindow(OrvReportProblemModel& model, QWidget* parent = nullptr);
    // Shows the preview sheet with the report as it is now.
    void preview();

private:
    void redraw();
    OrvReportProblemModel& model_;
    QPlainTextEdit* text_;
    QCheckBox* diagnostics_;
    QLabel* outcome_;
    QLabel* reading_;
    QPushButton* preview_;
    QPushButton* copy_;
    QPushButton* save_;
};

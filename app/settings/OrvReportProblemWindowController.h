// The report-a-problem window, as the panel and the General page open it. One window and one model
// for the process; closing the window keeps the draft.
#pragma once

class OrvReportProblemModel;
class QWidget;

class OrvReportProblemWindowController {
public:
    // The model the window shows; once, before the first showing (main thread). The controller
    // keeps it for the process.
    static void setModel(OrvReportProblemModel* model);
    // Brings the window forward (main thread): a sent report's form is emptied first, and the
    // diagnostics are read again. Without a model it only notes the ask.
    static void show();
    static QWidget* window();
    static void reset();
};

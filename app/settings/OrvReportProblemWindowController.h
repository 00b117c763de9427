// The report-a-problem window, as the panel opens it.
#pragma once

class OrvReportProblemWindowController {
public:
    // Brings the window forward (main thread).
    static void show();
};

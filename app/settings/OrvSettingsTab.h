// The settings window's tabs, in sidebar order.
#pragma once

enum class OrvSettingsTab { general, account, spaces, finderChanges, notifications };

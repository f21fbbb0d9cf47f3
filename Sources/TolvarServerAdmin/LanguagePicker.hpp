#pragma once

class QWidget;

namespace tolvar {

// The settings page's "Language" group: a picker of every language in declared order, the first
// labelled "Follow System"; a choice becomes the shared localization's preference at once.
// Main thread.
QWidget* makeLanguageGroup();

} // namespace tolvar

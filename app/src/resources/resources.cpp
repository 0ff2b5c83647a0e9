#include "resources/resources.h"

#include <QtCore/QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace; this is its one home.
void initTomekeepResources() { Q_INIT_RESOURCE(tomekeep_resources); }

// The values that differ between builds. The shipped program takes these defaults; the end-to-end test
// flavour is built with its own production address (the stand-in app on loopback) and certificate.
#pragma once

#ifndef DALMET_CHANNEL
#define DALMET_CHANNEL "stable"
#endif
#ifndef DALMET_PRODUCTION_URL
#define DALMET_PRODUCTION_URL "https://dalmet.app"
#endif
#ifndef DALMET_DEV_URL
#define DALMET_DEV_URL "https://dev.dalmet.app"
#endif
#ifndef DALMET_UPDATE_HOST
#define DALMET_UPDATE_HOST "https://releases.dalmet.app"
#endif

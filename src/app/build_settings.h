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
// The sign-in provider whose pages the main window keeps out of sight: its API host, compared whole, and the
// beginnings of the host names of its two kinds of hosted sign-in pages. A build for another provider sets
// its own.
#ifndef DALMET_SIGN_IN_API_HOST
#define DALMET_SIGN_IN_API_HOST "api.workos.com"
#endif
#ifndef DALMET_SIGN_IN_PAGE_PREFIX
#define DALMET_SIGN_IN_PAGE_PREFIX "auth."
#endif
#ifndef DALMET_SIGN_IN_SECOND_PREFIX
#define DALMET_SIGN_IN_SECOND_PREFIX "accounts."
#endif

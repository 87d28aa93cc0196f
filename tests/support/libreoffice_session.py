"""LibreOffice headless driven over its Python bridge, for the scripts that compare our results with it.

    with libreoffice_session.desktop(profile_dir, "dalmet_reference") as desktop:
        doc = desktop.loadComponentFromURL(url, "_blank", 0, (libreoffice_session.prop("Hidden", True),))

Exits the process with 3 when LibreOffice or its Python bridge is not available, so callers can skip.
"""
import contextlib
import os
import subprocess
import sys
import time

try:
    import uno
    from com.sun.star.beans import PropertyValue
    from com.sun.star.connection import NoConnectException
except ImportError:
    sys.exit(3)

UNAVAILABLE = 3


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def file_url(path):
    return uno.systemPathToFileUrl(os.path.abspath(path))


@contextlib.contextmanager
def desktop(profile_dir, pipe_prefix):
    """Starts soffice with its own profile, yields its desktop, and ends it on the way out."""
    pipe = "%s_%d" % (pipe_prefix, os.getpid())
    office = subprocess.Popen(
        ["soffice", "--headless", "--invisible", "--norestore", "--nologo",
         "-env:UserInstallation=file://" + os.path.abspath(profile_dir),
         "--accept=pipe,name=%s;urp;StarOffice.ComponentContext" % pipe],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        context = None
        for _ in range(600):
            try:
                context = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
                break
            except NoConnectException:
                if office.poll() is not None:
                    sys.exit(UNAVAILABLE)
                time.sleep(0.1)
        if context is None:
            sys.exit(UNAVAILABLE)
        office_desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
        yield office_desktop
        try:
            office_desktop.terminate()
        except Exception:
            pass
    finally:
        try:
            office.wait(timeout=20)
        except subprocess.TimeoutExpired:
            office.kill()
            office.wait()

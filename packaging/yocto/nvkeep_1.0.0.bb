# SPDX-License-Identifier: MIT
SUMMARY = "Configuration and identity items of the desk telephone, shared by all processes and kept in flash"
DESCRIPTION = "libnvkeep keeps the phone's items in one shared-memory cache, persists them to \
the nvdata file, the settings blocks and the factory area of the flash, gives programs the \
flash partitions with image checks, and answers questions about the installed software. \
The nvkeep tool reads and changes them from the shell."
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=4730cbd508979a0ba893fea8169bbff5"

# Point these at your copy of the sources (or use externalsrc, see README.md).
SRC_URI = "git://git.example.com/phone/libnvkeep.git;protocol=https;branch=main"
SRCREV = "${AUTOREV}"
PV = "1.0.0+git${SRCPV}"
S = "${WORKDIR}/git"

# The phone maker's libkelmo_utils.so (its recipe in the maker's layer) is
# linked; OpenSSL's headers are used at build time, and libcrypto is opened
# at run time for the image digests, so nothing links it: the run-time
# dependency has to be named here.
DEPENDS = "kelmo-utils openssl"
RDEPENDS:${PN} += "libcrypto"

inherit cmake pkgconfig systemd update-rc.d

# A cross build leaves the development stand-ins and the tests out.
EXTRA_OECMAKE += "-DNVKEEP_STANDINS=OFF -DNVKEEP_SYSTEMD_UNIT_DIR=${systemd_system_unitdir}"

SYSTEMD_SERVICE:${PN} = "nvkeep-load.service"
# Before the phone's applications (S10 and later) in rcS.
INITSCRIPT_NAME = "nvkeep"
INITSCRIPT_PARAMS = "start 05 S ."

do_install:append() {
    # The build installs the busybox-style script beside the tool's data;
    # sysvinit images take it from /etc/init.d.
    if ${@bb.utils.contains('DISTRO_FEATURES', 'sysvinit', 'true', 'false', d)}; then
        install -d ${D}${INIT_D_DIR}
        install -m 0755 ${D}${nonarch_libdir}/nvkeep/init.d/S05nvkeep ${D}${INIT_D_DIR}/nvkeep
    fi
    rm -rf ${D}${nonarch_libdir}/nvkeep
    if ! ${@bb.utils.contains('DISTRO_FEATURES', 'systemd', 'true', 'false', d)}; then
        rm -rf ${D}${systemd_system_unitdir}
    fi
}

FILES:${PN} += "${datadir}/bash-completion"

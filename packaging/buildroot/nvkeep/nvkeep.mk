# SPDX-License-Identifier: MIT
################################################################################
#
# nvkeep
#
################################################################################

NVKEEP_VERSION = 1.0.0
# Point these at your copy of the sources (or use NVKEEP_OVERRIDE_SRCDIR,
# see README.md).
NVKEEP_SITE = https://git.example.com/phone/libnvkeep/archive
NVKEEP_SOURCE = nvkeep-$(NVKEEP_VERSION).tar.gz
NVKEEP_LICENSE = MIT
NVKEEP_LICENSE_FILES = LICENSE
NVKEEP_INSTALL_STAGING = YES
# libkelmo_utils.so is linked; libcrypto is opened at run time (the
# selected openssl package installs it), OpenSSL's headers are needed here.
NVKEEP_DEPENDENCIES = kelmo-utils openssl host-pkgconf
NVKEEP_CONF_OPTS = \
	-DNVKEEP_STANDINS=OFF \
	-DNVKEEP_SYSTEMD_UNIT_DIR=/usr/lib/systemd/system

# Busybox init and SysV init start /etc/init.d/S??* in order; the build
# installs the script (naming the installed tool) in /usr/lib/nvkeep/init.d.
define NVKEEP_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(TARGET_DIR)/usr/lib/nvkeep/init.d/S05nvkeep $(TARGET_DIR)/etc/init.d/S05nvkeep
endef

define NVKEEP_REMOVE_INIT_SCRIPT_DIR
	rm -rf $(TARGET_DIR)/usr/lib/nvkeep
endef
NVKEEP_POST_INSTALL_TARGET_HOOKS += NVKEEP_REMOVE_INIT_SCRIPT_DIR

$(eval $(cmake-package))

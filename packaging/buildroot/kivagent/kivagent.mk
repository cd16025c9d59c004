################################################################################
#
# kivagent
#
################################################################################

# Copy this directory to package/kivagent (or a BR2_EXTERNAL tree) and point
# KIVAGENT_SITE at the release.
KIVAGENT_VERSION = 0.1.0
KIVAGENT_SITE = https://kiv.example/releases
KIVAGENT_SOURCE = kiv-$(KIVAGENT_VERSION).tar.gz
KIVAGENT_LICENSE = Apache-2.0
KIVAGENT_LICENSE_FILES = LICENSE
KIVAGENT_DEPENDENCIES = pugixml

# The product only: the lab and the tests need hosts a camera is not.
KIVAGENT_CONF_OPTS = -DKIV_LAB=OFF -DBUILD_TESTING=OFF

# cmake --install puts the init script among the examples with the
# installed paths filled in; this is where busybox init runs it.
define KIVAGENT_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(TARGET_DIR)/usr/share/doc/kiv/examples/S99kivagent \
		$(TARGET_DIR)/etc/init.d/S99kivagent
	$(INSTALL) -D -m 0644 $(TARGET_DIR)/usr/share/doc/kiv/examples/kivagent.default \
		$(TARGET_DIR)/etc/default/kivagent
endef

define KIVAGENT_INSTALL_INIT_SYSTEMD
	$(INSTALL) -D -m 0644 $(TARGET_DIR)/usr/share/doc/kiv/examples/kivagent.default \
		$(TARGET_DIR)/etc/default/kivagent
endef

$(eval $(cmake-package))

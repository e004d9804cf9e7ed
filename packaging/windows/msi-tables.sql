-- What wixl has no element for, added to its database by msibuild, one
-- statement a line (packaging/windows/package runs each).
--
-- tavro-cli on the user's PATH: appended to the user's own PATH at install
-- ([~] is the value already there), that part taken out again at uninstall.
CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)
INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('UserPath', '=-PATH', '[~];[INSTALLDIR]', 'CommandLine')
INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)
INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)
-- Uninstalling, and installing over an older version: first a running
-- Tavro is asked to quit and waited for (tavro-cli quit --wait from the
-- install folder, the older version's on an upgrade; exit codes ignored, 3
-- meaning none was running), before the installer looks for files in use.
-- Type 98: a command line run in a folder (34), its exit code ignored (64);
-- immediate, as the user.
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('StopTavro', 98, 'INSTALLDIR', '"[INSTALLDIR]tavro-cli.exe" quit --wait')
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('StopTavro', 'REMOVE="ALL" OR WIX_UPGRADE_DETECTED', 1390)
-- Then, on uninstalling, what the program made outside its data folder: its
-- entry in the user's Run list and Task Manager's switch for it (kept when a
-- newer version replaces this one: the user's choice stands), and the "Send
-- to" link (RemoveFile, mode 2: on removal; the program makes it again at
-- its next start). The data folder and the device key stay.
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('RemoveRunEntry', 98, 'INSTALLDIR', '"[System64Folder]reg.exe" delete "HKCU\Software\Microsoft\Windows\CurrentVersion\Run" /v Tavro /f')
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('RemoveStartupSwitch', 98, 'INSTALLDIR', '"[System64Folder]reg.exe" delete "HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run" /v Tavro /f')
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('RemoveRunEntry', 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE', 1391)
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('RemoveStartupSwitch', 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE', 1392)
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ('SendToLink', 'Program', 'Tavro.lnk', 'SendToFolder', 2)

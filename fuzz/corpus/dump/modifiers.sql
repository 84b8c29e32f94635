INSERT IGNORE INTO `t` (`a`,`b`) VALUES (_binary 'x,y)z',X'4142'),(N'n',0x4344);
REPLACE INTO db.t VALUE (1,2);
INSERT LOW_PRIORITY t VALUES (1,'a'),(2,'b
/*!40101 SET NAMES utf8mb4 */;
-- MySQL dump
DROP TABLE IF EXISTS `posts`;
CREATE TABLE `posts` (
  `id` int(11) NOT NULL AUTO_INCREMENT,
  `content` text,
  `media` blob,
  PRIMARY KEY (`id`),
  KEY `k` (`content`(10))
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
LOCK TABLES `posts` WRITE;
/*!40000 ALTER TABLE `posts` DISABLE KEYS */;
INSERT INTO `posts` VALUES (1,'It''s; a, (test) -- x',0x5B5D),(2,'It\'s "q" \\ \n',NULL);
/*!40000 ALTER TABLE `posts` ENABLE KEYS */;
UNLOCK TABLES;

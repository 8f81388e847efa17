// @ts-check
// Reading a chip tool project file (.drom, a ZIP archive): its project entry and the labels of its
// values. Not built yet: every reader answers as for a file without entries.
'use strict';

/**
 * The decoded project entry of the archive; empty when there is none.
 * @param {string} dromPath
 * @returns {Record<string, unknown>}
 */
function readLastLoadProject(dromPath) {
  void dromPath;
  return {};
}

/**
 * The label of a project's development environment value.
 * @param {unknown} value
 * @returns {string}
 */
function projectIDELabel(value) {
  void value;
  return '未知类型（未设置）';
}

/**
 * The project facts an issue report carries; empty when they cannot be read.
 * @param {string} dromPath
 * @returns {Record<string, string>}
 */
function buildLastLoadProjectEnvironment(dromPath) {
  void dromPath;
  return {};
}

module.exports = { readLastLoadProject, projectIDELabel, buildLastLoadProjectEnvironment };

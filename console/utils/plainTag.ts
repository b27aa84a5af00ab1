// A small tag drawn as the toolkit's own markup instead of its component: a table mounts one tag a
// row, and each component brings an instance and an appear transition of its own, which made the
// tables that show one the slowest views to open. The tag's style sheet comes with this module, as
// it would with the component.
import 'element-plus/theme-chalk/el-tag.css'

export type TagType = 'primary' | 'success' | 'warning' | 'danger' | 'info'

/** The classes of a small, light tag of `type`, for `<span :class><span class="el-tag__content">`. */
export function tagClass(type: TagType): string[] {
  return ['el-tag', `el-tag--${type}`, 'el-tag--small', 'el-tag--light']
}

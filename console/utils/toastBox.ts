// The toolkit's toast, in a module of its own for utils/toast.ts to load when first shown.
import { ElMessage } from 'element-plus'

export default ElMessage
